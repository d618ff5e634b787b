// FrameReader: frames collected from the pieces a link's stream hands over,
// with each case a run of reads as the stream could make them.
#include "core/base/bytes.h"
#include "tests/frames/frame_bytes.h"
#include "tunnel/frames/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// One read: the room the reader must offer before it, the bytes the stream
// hands over, and what they complete (on FRAME_READ_WHOLE, the frame).
struct Read {
    int32_t room;
    Bytes bytes;
    int result;
    Bytes frame = {};
    bool reset_first = false;   // frame_reader_reset before this read, as for a new link
};

Bytes piece(const Bytes& f, size_t from, size_t to) {
    return Bytes(f.begin() + long(from), f.begin() + long(to));
}

// The largest data frame there is, its data in an order that shows a misplaced piece.
Bytes largest_data_frame() {
    std::string data(FRAME_MAX_DATA, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    return data_frame(9, data, 1);
}

// The front of a data frame that announces the most a header can: 65543
// bytes in all, far more than the reader holds.
Bytes oversized_front() {
    Bytes f(FRAME_MAX_SIZE, 0x41);
    put_u16(&f[0], TF_DATA);
    put_u16(&f[2], 0);
    put_u16(&f[4], 65535);
    put_u16(&f[6], 65535);
    return f;
}

constexpr int32_t kFull = FRAME_MAX_SIZE;
constexpr int32_t kOversizedRest = 8 + 65535 - FRAME_MAX_SIZE;    // 45063

struct ReaderCase {
    const char* name;
    std::function<std::vector<Read>()> reads;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameReaderReads : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderReads, EachReadCompletesWhatItShould) {
    auto reader = std::make_unique<FrameReader>();      // zero-filled: ready
    std::vector<Read> reads = GetParam().reads();
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read& r = reads[i];
        SCOPED_TRACE("read " + std::to_string(i));
        if (r.reset_first) frame_reader_reset(reader.get());
        int32_t size = 0;
        uint8_t* room = frame_reader_room(reader.get(), &size);
        EXPECT_EQ(size, r.room);
        ASSERT_TRUE(room >= reader->buf && room + size <= reader->buf + sizeof reader->buf)
            << "the room lies inside the reader's buffer";
        ASSERT_LE(r.bytes.size(), size_t(size));
        std::memcpy(room, r.bytes.data(), r.bytes.size());
        uint8_t* frame = nullptr;
        int count = -1;
        ASSERT_EQ(frame_reader_take(reader.get(), int(r.bytes.size()), &frame, &count), r.result);
        if (r.result == FRAME_READ_WHOLE) {
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(Bytes(frame, frame + count), r.frame);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FrameReaderReads,
    ::testing::Values(
        ReaderCase{"WholeFrameInOneRead",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{{kFull, c, FRAME_READ_WHOLE, c}};
                   }},
        ReaderCase{"LargestDataFrameInPiecesComesOnce",
                   [] {
                       Bytes f = largest_data_frame();
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, piece(f, 0, 1400), FRAME_READ_MORE},
                           {kFull - 1400, piece(f, 1400, 2800), FRAME_READ_MORE},
                           {kFull - 2800, piece(f, 2800, f.size()), FRAME_READ_WHOLE, f},
                           {kFull, c, FRAME_READ_WHOLE, c},
                       };
                   }},
        ReaderCase{"DataFrameOneByteShortWaitsForIt",
                   [] {
                       Bytes f = data_frame(9, "GET / HTTP/1.1\r\n\r\n", 1);
                       return std::vector<Read>{
                           {kFull, piece(f, 0, f.size() - 1), FRAME_READ_MORE},
                           {1, piece(f, f.size() - 1, f.size()), FRAME_READ_WHOLE, f},
                       };
                   }},
        ReaderCase{"OversizedThrownAwayToItsEnd",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, oversized_front(), FRAME_READ_DROPPED},
                           {kFull, Bytes(kFull, 0x42), FRAME_READ_MORE},
                           {kFull, Bytes(kFull, 0x42), FRAME_READ_MORE},
                           {kOversizedRest - 2 * kFull, Bytes(kOversizedRest - 2 * kFull, 0x42), FRAME_READ_MORE},
                           {kFull, c, FRAME_READ_WHOLE, c},
                       };
                   }},
        ReaderCase{"ShorterThanHeaderDropped",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, Bytes{0x10, 0x07, 0, 0, 0}, FRAME_READ_DROPPED},
                           {kFull, c, FRAME_READ_WHOLE, c},
                       };
                   }},
        ReaderCase{"OnlyDataFramesAreCollected",
                   [] {
                       Bytes r = login_result(1);
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, piece(r, 0, r.size() - 1), FRAME_READ_DROPPED},
                           {kFull, c, FRAME_READ_WHOLE, c},
                       };
                   }},
        ReaderCase{"LongerThanItsHeaderSaysDropped",
                   [] {
                       Bytes f = data_frame(9, "abc", 0);
                       f.push_back(0);
                       return std::vector<Read>{{kFull, f, FRAME_READ_DROPPED}};
                   }},
        ReaderCase{"ResetForgetsAHalfCollectedFrame",
                   [] {
                       Bytes f = largest_data_frame();
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, piece(f, 0, 1400), FRAME_READ_MORE},
                           {kFull, c, FRAME_READ_WHOLE, c, true},
                       };
                   }},
        ReaderCase{"ResetEndsThrowingAway",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kFull, oversized_front(), FRAME_READ_DROPPED},
                           {kFull, c, FRAME_READ_WHOLE, c, true},
                       };
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
