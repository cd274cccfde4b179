// Real-mode far pointers into the simulated PC's memory, as the player and
// the driver hold them.
#pragma once

#include <cstdint>

// Laid out as the processor keeps a far pointer in memory: offset word first,
// then segment word.
struct FarPtr {
    uint16_t offset;
    uint16_t segment;
};

// Advances a far pointer as a linear address: whatever carries out of the
// 16-bit offset moves the segment on by 1000h (64 KiB) per carry, so a block
// longer than one segment is still walked byte after byte.
inline FarPtr far_add(FarPtr p, uint32_t bytes)
{
    uint32_t sum = p.offset + bytes;
    FarPtr r;
    r.offset = static_cast<uint16_t>(sum);
    r.segment = static_cast<uint16_t>(p.segment + ((sum >> 16) << 12));
    return r;
}

// The 20-bit physical address the processor forms from a far pointer.
inline uint32_t far_linear(FarPtr p)
{
    return (static_cast<uint32_t>(p.segment) << 4) + p.offset;
}

inline bool far_equal(FarPtr a, FarPtr b)
{
    return a.offset == b.offset && a.segment == b.segment;
}
