// The simulated PC's real-mode address space: 1 MiB of bytes, addressed
// linearly or through far pointers, and the DOS memory arena that hands out
// paragraph-aligned blocks from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/far_ptr.h"

namespace sim {

// 20 address lines: addresses wrap at 1 MiB as on a PC with A20 off.
constexpr uint32_t MEMORY_BYTES = 1u << 20;
constexpr uint32_t ADDRESS_MASK = MEMORY_BYTES - 1;
constexpr uint32_t PARAGRAPH_BYTES = 16;

class Memory {
public:
    Memory() : bytes_(MEMORY_BYTES, 0) {}

    uint8_t read8(uint32_t linear) const { return bytes_[linear & ADDRESS_MASK]; }
    void write8(uint32_t linear, uint8_t value) { bytes_[linear & ADDRESS_MASK] = value; }
    uint8_t read8(FarPtr p) const { return read8(far_linear(p)); }
    void write8(FarPtr p, uint8_t value) { write8(far_linear(p), value); }

    // Little-endian words, each byte wrapping on its own.
    uint16_t read16(uint32_t linear) const
    {
        return static_cast<uint16_t>(read8(linear) | (read8(linear + 1) << 8));
    }
    void write16(uint32_t linear, uint16_t value)
    {
        write8(linear, static_cast<uint8_t>(value));
        write8(linear + 1, static_cast<uint8_t>(value >> 8));
    }
    uint32_t read32(uint32_t linear) const
    {
        return read16(linear) | (static_cast<uint32_t>(read16(linear + 2)) << 16);
    }
    void write32(uint32_t linear, uint32_t value)
    {
        write16(linear, static_cast<uint16_t>(value));
        write16(linear + 2, static_cast<uint16_t>(value >> 16));
    }
    // A far pointer as the processor keeps it: offset word, then segment.
    FarPtr read_far(uint32_t linear) const { return FarPtr{read16(linear), read16(linear + 2)}; }
    void write_far(uint32_t linear, FarPtr p)
    {
        write16(linear, p.offset);
        write16(linear + 2, p.segment);
    }

    // Consecutive linear addresses from `start`, wrapping at 1 MiB.
    void write_block(uint32_t start, const uint8_t* data, size_t bytes);
    void fill(uint32_t start, uint8_t value, size_t bytes);
    // The bytes themselves, for an emulated processor that shares them.
    uint8_t* data() { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// DOS's memory arena (INT 21h 48h/49h): blocks of whole paragraphs, each
// preceded by a one-paragraph arena header as DOS keeps them, so a block
// starts at offset 0 of the segment after its header. First fit.
class DosArena {
public:
    // The arena runs from `first_segment` (the first header) for `paragraphs`
    // paragraphs, header included.
    void reset(uint16_t first_segment, uint32_t paragraphs);

    // The segment of a new block, or 0 when no free run is large enough.
    uint16_t allocate(uint16_t paragraphs);
    // False when `segment` is not the start of an allocated block.
    bool release(uint16_t segment);
    // The largest block that allocate() would grant now.
    uint32_t largest_free_paragraphs() const;
    size_t blocks_in_use() const;

private:
    struct Run {
        uint16_t header;       // segment of the arena header
        uint32_t paragraphs;   // block size, header not included
        bool used;
    };
    std::vector<Run> runs_;
    void merge_free();
};

}  // namespace sim
