// The chunked loading loop end to end: every byte of a file reaches timer
// channel 2 exactly once, conditioned, in file order; a failed read plays
// what came before it and no more.
#include <gtest/gtest.h>

#include <random>

#include "tests/machine_fixture.h"

namespace {

class PlaybackTest : public MachineTest {
protected:
    // Runs KLANGOR with `args` and counts the blocks the driver was handed:
    // one save of vector 8 per start.
    int run_counting_blocks(const std::vector<std::string>& args, size_t* blocks)
    {
        *blocks = 0;
        pc.set_seam_hook([&](const sim::SeamCall& call) {
            *blocks += call.kind == sim::SeamKind::get_vector && call.vector == TIMER_VECTOR;
        });
        const int code = run_main(args);
        pc.set_seam_hook(nullptr);
        return code;
    }
    size_t reads() const
    {
        const std::vector<std::string> words = event_words();
        return static_cast<size_t>(std::count(words.begin(), words.end(), "int 21 3f"));
    }
};

struct FileCase {
    size_t bytes;
    uint16_t rate;
    size_t reads;   // read calls made
    size_t blocks;  // blocks played
};

class FileLengthTest : public PlaybackTest, public testing::WithParamInterface<FileCase> {};

TEST_P(FileLengthTest, EveryByteOnceInOrder)
{
    const FileCase& c = GetParam();
    const std::vector<uint8_t> bytes = random_bytes(c.bytes, static_cast<uint32_t>(c.bytes));
    const std::string path = temp_file("voice.raw", bytes);

    size_t blocks = 0;
    EXPECT_EQ(run_counting_blocks({"KLANGOR", std::to_string(c.rate), path}, &blocks), EXIT_PLAYED);
    const std::vector<uint8_t> out = sample_writes();
    ASSERT_EQ(out.size(), bytes.size());
    EXPECT_TRUE(out == conditioned(bytes, conditioning_for_rate(c.rate)));
    EXPECT_EQ(reads(), c.reads);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(sv_status(), SV_NO);
    EXPECT_EQ(blocks_in_use(), 0u);
    EXPECT_EQ(files_open(), 0u);
    // The only output is the report line.
    EXPECT_EQ(std::count(console().begin(), console().end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileLengthTest,
    testing::Values(FileCase{0, 8000, 1, 0},          // one short read, nothing played
                    FileCase{1, 22050, 1, 1},
                    FileCase{32767, 11025, 2, 1},     // a full read says nothing of the end
                    FileCase{262144, 4679, 10, 1},    // 8 x 32767 + 8, then a read of 0
                    FileCase{262145, 13547, 10, 2},
                    FileCase{600000, 9395, 9 + 9 + 3, 3}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::to_string(info.param.bytes) + "bytes"; });

// A gap of silence with the system's own tick between chunks: the driver
// gave the timer back while the next chunk was read.
TEST_F(PlaybackTest, SystemTickRunsBetweenChunks)
{
    const std::string path = temp_file("long.raw", random_bytes(CHUNK_BYTES + 1000, 7));
    // Every read finds vector 8 the BIOS's, its own tick counting.
    size_t reads = 0;
    size_t reads_with_the_bios_tick = 0;
    pc.set_seam_hook([&](const sim::SeamCall& call) {
        if (call.kind == sim::SeamKind::file_read) {
            ++reads;
            reads_with_the_bios_tick += pc.vector8_native();
        }
    });
    EXPECT_EQ(run_main({"KLANGOR", "22050", path}), EXIT_PLAYED);
    pc.set_seam_hook(nullptr);
    EXPECT_EQ(reads, 10u);
    EXPECT_EQ(reads_with_the_bios_tick, reads);
}

// A read that fails is not the end of the file: the bytes of the pass read
// before it are played, nothing after, and the program says so.
struct ReadErrorCase {
    int64_t error_at;    // file offset whose read fails
    size_t played;       // bytes played: up to the start of the failing read
};

class ReadErrorTest : public PlaybackTest, public testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrorTest, PlaysWhatCameBeforeAndFails)
{
    const ReadErrorCase& c = GetParam();
    const std::vector<uint8_t> bytes = random_bytes(600000, 11);
    const std::string path = temp_file("bad.raw", bytes);
    pc.dos().set_read_error_at(c.error_at);

    EXPECT_EQ(run_main({"KLANGOR", "8000", path}), EXIT_READ_FAILED);
    EXPECT_EQ(console(), "offset: -26\n?Error reading " + path + "\n");
    const std::vector<uint8_t> out = sample_writes();
    ASSERT_EQ(out.size(), c.played);
    EXPECT_TRUE(out == conditioned(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.played), conditioning_for_rate(8000)));
    EXPECT_EQ(resource_log(), (std::vector<std::string>{"alloc", "open", "free", "close"}));
}

INSTANTIATE_TEST_SUITE_P(Offsets, ReadErrorTest,
                         testing::Values(ReadErrorCase{0, 0},             // the first read
                                         ReadErrorCase{40000, 32767},      // the second read
                                         ReadErrorCase{262135, 229369},    // the eighth whole read
                                         ReadErrorCase{262136, 262136},    // the 8-byte read
                                         ReadErrorCase{262143, 262136},
                                         ReadErrorCase{262144, 262144},    // the next pass's first
                                         ReadErrorCase{599999, 589822}),   // the last pass
                         [](const testing::TestParamInfo<ReadErrorCase>& info) {
                             return "at" + std::to_string(info.param.error_at);
                         });

}  // namespace
