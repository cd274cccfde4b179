#include "sim/memory.h"

namespace sim {

void Memory::write_block(uint32_t start, const uint8_t* data, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        write8(static_cast<uint32_t>(start + i), data[i]);
}

void Memory::fill(uint32_t start, uint8_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        write8(static_cast<uint32_t>(start + i), value);
}

void DosArena::reset(uint16_t first_segment, uint32_t paragraphs)
{
    runs_.clear();
    if (paragraphs >= 1)
        runs_.push_back(Run{first_segment, paragraphs - 1, false});
}

uint16_t DosArena::allocate(uint16_t paragraphs)
{
    for (size_t i = 0; i < runs_.size(); ++i) {
        Run& run = runs_[i];
        if (run.used || run.paragraphs < paragraphs)
            continue;
        // Split off the rest as a free run with its own header.
        if (run.paragraphs > paragraphs) {
            const Run rest{static_cast<uint16_t>(run.header + 1 + paragraphs), run.paragraphs - paragraphs - 1,
                           false};
            run.paragraphs = paragraphs;
            runs_.insert(runs_.begin() + static_cast<long>(i) + 1, rest);
        }
        runs_[i].used = true;
        return static_cast<uint16_t>(runs_[i].header + 1);
    }
    return 0;
}

bool DosArena::release(uint16_t segment)
{
    for (Run& run : runs_) {
        if (run.used && static_cast<uint16_t>(run.header + 1) == segment) {
            run.used = false;
            merge_free();
            return true;
        }
    }
    return false;
}

void DosArena::merge_free()
{
    for (size_t i = 0; i + 1 < runs_.size();) {
        if (!runs_[i].used && !runs_[i + 1].used) {
            // The next run's header becomes part of this block.
            runs_[i].paragraphs += runs_[i + 1].paragraphs + 1;
            runs_.erase(runs_.begin() + static_cast<long>(i) + 1);
        } else {
            ++i;
        }
    }
}

uint32_t DosArena::largest_free_paragraphs() const
{
    uint32_t largest = 0;
    for (const Run& run : runs_)
        if (!run.used && run.paragraphs > largest)
            largest = run.paragraphs;
    return largest;
}

size_t DosArena::blocks_in_use() const
{
    size_t n = 0;
    for (const Run& run : runs_)
        n += run.used ? 1 : 0;
    return n;
}

}  // namespace sim
