// FrameReader: frames collected from the pieces a link's stream hands over,
// within the bounds of their messages, with each case a run of reads as the
// stream could make them.
#include "core/base/bytes.h"
#include "tests/frames/frame_bytes.h"
#include "tunnel/frames/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

constexpr bool kEnds = true;    // the read's bytes end their message
constexpr bool kOpen = false;   // more of the message follows

// One read: the room the reader must offer before it, the bytes the stream
// hands over and whether they end their message; then the frames the reader
// hands out, and what it says after the last of them.
struct Read {
    int32_t room;
    Bytes bytes;
    bool ends;
    std::vector<Bytes> frames;
    int after = FRAME_READ_MORE;
    bool reset_first = false;   // frame_reader_reset before this read, as for a new link
};

Bytes piece(const Bytes& f, size_t from, size_t to) {
    return Bytes(f.begin() + long(from), f.begin() + long(to));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The largest data frame there is, its data in an order that shows a misplaced piece.
Bytes largest_data_frame() {
    std::string data(FRAME_MAX_DATA, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    return data_frame(9, data, 1);
}

// The front of a clear data frame whose header announces wire bytes of payload.
Bytes data_front(uint16_t wire, size_t front) {
    Bytes f(front, 0x41);
    put_u16(&f[0], TF_DATA);
    put_u16(&f[2], 0);
    put_u16(&f[4], wire);
    put_u16(&f[6], wire);
    return f;
}

constexpr int32_t kFull = FRAME_MAX_SIZE;
constexpr int32_t kNew = FRAME_MAX_SIZE + 1;    // the room for a new frame, and one byte past the largest

struct ReaderCase {
    const char* name;
    std::function<std::vector<Read>()> reads;
    std::string fault = "";     // the fault text once the reads are done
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
        if (!r.bytes.empty()) std::memcpy(room, r.bytes.data(), r.bytes.size());
        frame_reader_take(reader.get(), int(r.bytes.size()), r.ends);
        std::vector<Bytes> frames;
        uint8_t* frame = nullptr;
        int count = -1;
        int got;
        while ((got = frame_reader_next(reader.get(), &frame, &count)) == FRAME_READ_WHOLE) {
            ASSERT_TRUE(frames.empty()) << "one frame per message";
            frames.emplace_back(frame, frame + count);
        }
        EXPECT_EQ(frames, r.frames);
        EXPECT_EQ(got, r.after);
    }
    char fault[160];
    frame_reader_fault_text(reader.get(), fault, sizeof fault);
    EXPECT_EQ(std::string(fault), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FrameReaderReads,
    ::testing::Values(
        ReaderCase{"WholeFrameInOneRead",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{{kNew, c, kEnds, {c}}};
                   }},
        ReaderCase{"LargestDataFrameInPiecesComesOnce",
                   [] {
                       Bytes f = largest_data_frame();
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kNew, piece(f, 0, 1400), kOpen, {}},
                           {kFull + 1 - 1400, piece(f, 1400, 2800), kOpen, {}},
                           {kFull + 1 - 2800, piece(f, 2800, f.size()), kEnds, {f}},
                           {kNew, c, kEnds, {c}},
                       };
                   }},
        ReaderCase{"DataFrameOneByteShortWaitsForIt",
                   [] {
                       Bytes f = data_frame(9, "GET / HTTP/1.1\r\n\r\n", 1);
                       return std::vector<Read>{
                           {kNew, piece(f, 0, f.size() - 1), kOpen, {}},
                           {2, piece(f, f.size() - 1, f.size()), kEnds, {f}},
                       };
                   }},
        ReaderCase{"AnyFrameMayComeInPiecesEvenItsHeader",
                   [] {
                       Bytes r = login_result(1);
                       return std::vector<Read>{
                           {kNew, piece(r, 0, 3), kOpen, {}},
                           {kNew - 3, piece(r, 3, r.size()), kEnds, {r}},
                       };
                   }},
        ReaderCase{"MessageMayEndInAnEmptySegment",
                   [] {
                       // The frame is whole before its message is known to end.
                       Bytes c = close_frame(7);
                       Bytes front = data_front(40, 20);
                       return std::vector<Read>{
                           {kNew, c, kOpen, {}},
                           {1, {}, kEnds, {c}},
                           {kNew, front, kOpen, {}},
                           {49 - 20, {}, kEnds, {}, FRAME_READ_BROKEN},
                       };
                   },
                   "a frame announces 48 bytes, but its message ends after 20"},
        // A message longer than its frame is dropped whole, and the link
        // stays: the next message's frame is taken.
        ReaderCase{"SeveralFramesInOneMessageAreDropped",
                   [] {
                       Bytes c = close_frame(7);
                       Bytes r = login_result(1);
                       Bytes d = data_frame(9, "abc", 0);
                       return std::vector<Read>{{kNew, c + r + d, kEnds, {}}, {kNew, r, kEnds, {r}}};
                   }},
        ReaderCase{"LongerMessageIsReadToItsEndAndDropped",
                   [] {
                       Bytes c = close_frame(7);
                       Bytes d = data_frame(9, "GET / HTTP/1.1\r\n\r\n", 1);
                       Bytes m = c + d;
                       return std::vector<Read>{
                           {kNew, piece(m, 0, c.size() + 10), kOpen, {}},
                           {kFull, piece(m, c.size() + 10, m.size()), kOpen, {}},
                           {kFull, {}, kEnds, {}},
                           {kNew, d, kEnds, {d}},
                       };
                   }},
        ReaderCase{"OneBytePastItsFrameIsDropped",
                   [] {
                       Bytes f = largest_data_frame();
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kNew, f, kOpen, {}},
                           {1, Bytes{0}, kEnds, {}},
                           {kNew, c, kEnds, {c}},
                       };
                   }},
        ReaderCase{"FrameThenACutHeaderIsDropped",
                   [] {
                       Bytes d = data_frame(9, "abc", 0);
                       Bytes c = close_frame(7);
                       return std::vector<Read>{{kNew, d + Bytes{0x10, 0x07, 0}, kEnds, {}}, {kNew, c, kEnds, {c}}};
                   }},
        ReaderCase{"OverclaimWithinOneMessageBreaks",
                   [] {
                       return std::vector<Read>{
                           {kNew, data_front(1024, 20), kEnds, {}, FRAME_READ_BROKEN},
                           {0, {}, kEnds, {}, FRAME_READ_BROKEN},
                       };
                   },
                   "a frame announces 1032 bytes, but its message ends after 20"},
        ReaderCase{"OverclaimAcrossAMessageEndTakesNothingAfter",
                   [] {
                       // The stream's next message is not taken as the body of
                       // the frame before: the reader offers no more room.
                       Bytes front = data_front(40, 20);
                       return std::vector<Read>{
                           {kNew, piece(front, 0, 12), kOpen, {}},
                           {49 - 12, piece(front, 12, 20), kEnds, {}, FRAME_READ_BROKEN},
                           {0, {}, kOpen, {}, FRAME_READ_BROKEN},
                       };
                   },
                   "a frame announces 48 bytes, but its message ends after 20"},
        ReaderCase{"ShorterThanHeaderBreaks",
                   [] { return std::vector<Read>{{kNew, Bytes{0x10, 0x07, 0, 0, 0}, kEnds, {}, FRAME_READ_BROKEN}}; },
                   "a message ends 5 bytes into a frame header"},
        ReaderCase{"LargerThanAnyFrameBreaksBeforeItsMessageEnds",
                   [] {
                       return std::vector<Read>{{kNew, data_front(65535, kFull), kOpen, {}, FRAME_READ_BROKEN}};
                   },
                   "a frame announces 65543 bytes, more than the 20480 a frame may have"},
        ReaderCase{"OneByteOverTheLimitBreaks",
                   [] {
                       return std::vector<Read>{
                           {kNew, data_front(FRAME_MAX_SIZE - 8 + 1, 8), kOpen, {}, FRAME_READ_BROKEN}};
                   },
                   "a frame announces 20481 bytes, more than the 20480 a frame may have"},
        ReaderCase{"ResetForgetsAHalfCollectedFrame",
                   [] {
                       Bytes f = largest_data_frame();
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kNew, piece(f, 0, 1400), kOpen, {}},
                           {kNew, c, kEnds, {c}, FRAME_READ_MORE, true},
                       };
                   }},
        ReaderCase{"ResetEndsABreak",
                   [] {
                       Bytes c = close_frame(7);
                       return std::vector<Read>{
                           {kNew, data_front(65535, 8), kOpen, {}, FRAME_READ_BROKEN},
                           {kNew, c, kEnds, {c}, FRAME_READ_MORE, true},
                       };
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
