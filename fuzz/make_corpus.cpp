// Writes the fuzz targets' seed corpora: real messages made with our own
// encoders, in each target's input form (see the targets' opening comments
// and fuzz/records.h). Run it after a change of a message or an input form:
//   build/fuzz/fuzz/fuzz_corpus fuzz/corpus
#include "core/base/bytes.h"
#include "core/wire/dgram.h"
#include "core/wire/login_proof.h"
#include "core/wire/messages.h"
#include "fuzz/records.h"
#include "fuzz/secure_pair.h"
#include "rendezvous/registry.h"
#include "rendezvous/registry_file.h"
#include "stream/stream.h"
#include "tunnel/frames/frames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The corpus folder from the command line. main sets it before the first corpus is built; save and
// the temporary registry file of texts_corpus build their paths from it.
std::string g_root;

void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::string dir = g_root + "/" + target;
    // Each mkdir makes one level, so the parent of the root must already exist. The results are
    // ignored because the folders are already there from a target's second seed on; a folder that
    // really can't be made shows up at the fopen below.
    mkdir(g_root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        // Reports the path and goes on, so that one seed that can't be written doesn't stop the
        // rest.
        std::perror(path.c_str());
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Puts the target's selector byte in front of the text. The string's terminating zero isn't
// written: the length of the seed gives the end of the text.
Bytes text_bytes(uint8_t first, const std::string& text) {
    Bytes b = {first};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Wraps a text in a complete datagram; an empty text goes to the builder as null. The result is
// cut to the length the builder returns, so unset bytes of buf don't reach the seed.
Bytes dgram(uint16_t type, const std::string& text) {
    uint8_t buf[DGRAM_MAX_SIZE];
    // A fixed time, so that the seeds come out the same on every run.
    int n = dgram_build_at(buf, type, text.empty() ? nullptr : text.c_str(), 7, 1700000000, 250000);
    return Bytes(buf, buf + n);
}

// Takes the receiver's name and link before the sender's, so the request of the other end is made
// by swapping the pairs. An empty relays text stands for a request that lists none.
std::string link_request(const char* to, int to_link, const char* from, int from_link, const char* relays) {
    LinkRequestText r = {to, to_link, from, from_link, 22, 4, "127.0.0.2", 5000, "", relays, ""};
    char text[DGRAM_MAX_TEXT + 1];
    msg_format_link_request(text, sizeof text, &r);
    return text;
}

std::string probe(const char* to, int to_link, const char* from, int from_link, int kind, const char* addr, int port) {
    char text[DGRAM_MAX_TEXT + 1];
    msg_format_probe(text, sizeof text, to, to_link, from, from_link, 3, kind, addr, port);
    return text;
}

// Takes the link numbers as texts, where probe takes integers: link 1 is "1" here and 1 there.
std::string probe_answer(const char* to, const char* to_link, const char* from, const char* from_link) {
    char text[DGRAM_MAX_TEXT + 1];
    msg_format_probe_answer(text, sizeof text, to, to_link, from, from_link, "3", 1700000000, 5000, 1, "127.0.0.2", 5000);
    return text;
}

std::string fmt_login_answer() {
    char t[100];
    msg_format_login_answer(t, sizeof t, ANSWER_ACCEPTED, 5, 300, 5);
    return t;
}

std::string fmt_keepalive(const char* id, int anonymous) {
    char t[200];
    msg_format_keepalive(t, sizeof t, id, 22, 4, anonymous);
    return t;
}

std::string fmt_keepalive_answer() {
    char t[100];
    msg_format_keepalive_answer(t, sizeof t, ANSWER_ACCEPTED, 20, 0);
    return t;
}

std::string fmt_heartbeat() {
    char t[100];
    msg_format_heartbeat(t, sizeof t, 40, 120, 3);
    return t;
}

// Builds a segment whose length and checksum fit its payload. Both are taken from the payload
// alone, so a receiver's checks don't turn the seed away and mutation can start from a segment
// that gets further in. The length field has 16 bits, so a payload must stay below 65536 bytes.
Bytes data_segment(uint32_t seq, const std::string& payload, uint8_t end_flag) {
    DataSegment seg = {};
    seg.version = 1;
    seg.payload_len = uint16_t(payload.size());
    seg.checksum = crc16(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    seg.seq = seq;
    seg.end_flag = end_flag;
    seg.sender_window = 1;
    Bytes b(SEG_DATA_HEADER_SIZE);
    seg_put_data_header(b.data(), &seg);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The time is fixed, as in dgram, to keep the seed the same from run to run.
Bytes stream_probe(uint32_t last_sent, uint32_t echo) {
    ProbeSegment p = {1, last_sent, echo, 1700000000, 0};
    Bytes b(SEG_PROBE_SIZE);
    seg_put_probe(b.data(), &p);
    return b;
}

// Encodes into a buffer of the largest datagram size and then shrinks it to the length seg_put_ack
// returns. missing_count comes from the list itself, so the two can't disagree; an empty list
// gives a count of 0.
Bytes ack(uint16_t free_buffers, uint32_t upto, std::vector<uint32_t> missing) {
    AckSegment a = {};
    a.version = 1;
    a.free_buffers = free_buffers;
    a.missing_count = uint16_t(missing.size());
    a.upto = upto;
    Bytes b(STREAM_DGRAM_MAX);
    b.resize(size_t(seg_put_ack(b.data(), int(b.size()), &a, missing.data())));
    return b;
}

Bytes direct(const std::string& payload) {
    Bytes b(SEG_DIRECT_HEADER_SIZE + payload.size());
    b.resize(size_t(seg_put_direct(b.data(), int(b.size()), reinterpret_cast<const uint8_t*>(payload.data()),
                                   uint16_t(payload.size()))));
    return b;
}

// Fills a datagram of the wanted size by hand: four header bytes, with the type high byte first,
// then zeros. size must be at least 4, or the header would be written past the end of the buffer.
Bytes mtu_probe(uint16_t type, size_t size) {
    Bytes b(size, 0);
    b[0] = STREAM_MARKER;
    b[1] = 1;
    b[2] = uint8_t(type >> 8);
    b[3] = uint8_t(type);
    return b;
}

void dgram_corpus() {
    char t[DGRAM_MAX_TEXT + 1];
    save("fuzz_dgram", "server-list", dgram(MSG_SERVER_LIST, "127.0.0.1|127.0.0.2,1,2"));
    msg_format_server_probe_answer(t, sizeof t, "127.0.0.9", 40000);
    // t is reused for the next text. That works because dgram copies the text into its own bytes
    // before the next msg_format call overwrites it.
    save("fuzz_dgram", "probe-answer", dgram(MSG_SERVER_PROBE_ANSWER, t));
    msg_format_nat_test_request(t, sizeof t, "127.0.0.2", 8888, 2);
    save("fuzz_dgram", "nat-test", dgram(MSG_NAT_TEST_REQUEST, t));
    save("fuzz_dgram", "login-answer", dgram(MSG_LOGIN_ANSWER, fmt_login_answer()));
    {
        uint8_t challenge[LOGIN_CHALLENGE_BYTES];
        // A fixed pattern instead of random bytes keeps the seed repeatable; the product is cut to
        // 8 bits, so 16 * 17 = 272 would be stored as 16.
        for (int i = 0; i < LOGIN_CHALLENGE_BYTES; ++i) challenge[i] = uint8_t(i * 17);
        char t[160];
        msg_format_login_answer_challenge(t, sizeof t, ANSWER_REFUSED, 0, 300, 0, challenge);
        save("fuzz_dgram", "login-answer-challenge", dgram(MSG_LOGIN_ANSWER, t));
        LoginProof proof;
        std::snprintf(proof.id, sizeof proof.id, "gw");
        // Key and signature are counting patterns, up from 0 and down from 255. The seed has the
        // form of a login proof, for the text parser, and isn't a signature that would verify.
        for (int i = 0; i < LOGIN_KEY_BYTES; ++i) proof.key[i] = uint8_t(i);
        for (int i = 0; i < LOGIN_SIGNATURE_BYTES; ++i) proof.signature[i] = uint8_t(255 - i);
        char p[LOGIN_PROOF_TEXT_MAX + 1];
        msg_format_login_proof(p, sizeof p, &proof);
        save("fuzz_dgram", "login-proof", dgram(MSG_LOGIN, p));
    }
    save("fuzz_dgram", "keepalive", dgram(MSG_KEEPALIVE, fmt_keepalive("gw", 0)));
    save("fuzz_dgram", "link-request", dgram(MSG_LINK_REQUEST, link_request("gw", 0, "tool", 1, "127.0.0.4:7000")));
    save("fuzz_dgram", "probe", dgram(MSG_PROBE, probe("gw", 9, "tool", 1, 1, "127.0.0.9", 40000)));
    save("fuzz_dgram", "heartbeat", dgram(MSG_HEARTBEAT, fmt_heartbeat()));
    save("fuzz_dgram", "close", dgram(MSG_LINK_CLOSE, ""));
}

// Tags of fuzz_client: kind + 5 * sender (+ 20: link datagrams to the newest link).
constexpr uint8_t C_MAIN = 0, C_LINK = 1, C_STREAM = 2, C_TIME = 3, C_PATH = 4;
// Senders are multiples of 5, so kind and sender can be added and taken apart again: C_STREAM +
// FROM_PEER is 7, where 7 % 5 = 2 is the kind and 7 / 5 = 1 the sender.
constexpr uint8_t FROM_PRIMARY = 0, FROM_PEER = 5, FROM_PEER_OTHER_PORT = 10, FROM_STRANGER = 15;
// One step above the highest sender, 15, so it can be added to any kind and sender without meeting
// another tag: C_LINK + FROM_STRANGER + TO_NEWEST is 36.
constexpr uint8_t TO_NEWEST = 20;

void client_corpus() {
    char t[DGRAM_MAX_TEXT + 1];
    Bytes session;
    put_record(&session, C_MAIN + FROM_PRIMARY, dgram(MSG_SERVER_LIST, "127.0.0.1|127.0.0.2"));
    msg_format_server_probe_answer(t, sizeof t, "127.0.0.9", 40000);
    put_record(&session, C_MAIN + FROM_PRIMARY, dgram(MSG_SERVER_PROBE_ANSWER, t));
    put_record(&session, C_MAIN + FROM_PRIMARY, dgram(MSG_LOGIN_ANSWER, fmt_login_answer()));
    put_record(&session, C_MAIN + FROM_PRIMARY, dgram(MSG_KEEPALIVE_ANSWER, fmt_keepalive_answer()));
    // The same type of message as the record before, but from a sender that isn't the server, so
    // the seed also leads into the handling of a wrong source.
    put_record(&session, C_MAIN + FROM_STRANGER, dgram(MSG_KEEPALIVE_ANSWER, "0|20|0"));
    save("fuzz_client", "session", session);

    Bytes intro;
    put_record(&intro, C_MAIN + FROM_PRIMARY, dgram(MSG_LINK_ANSWER, "1|1"));
    put_record(&intro, C_MAIN + FROM_PRIMARY, dgram(MSG_LINK_REQUEST, link_request("tool", 1, "gw", 9, "127.0.0.4:7000")));
    // Names a second peer, gw2, and link 0 where the request before named link 1. The records to
    // the newest link further down depend on it, so it has to stay ahead of them.
    put_record(&intro, C_MAIN + FROM_PRIMARY, dgram(MSG_LINK_REQUEST, link_request("tool", 0, "gw2", 4, "")));
    put_record(&intro, C_LINK + FROM_PEER, dgram(MSG_PROBE, probe("tool", 1, "gw", 9, 1, "127.0.0.9", 40000)));
    // Repeats the names and links of the probe before it (tool 1, gw 9), so that probe and answer
    // belong to the same pair of links.
    put_record(&intro, C_LINK + FROM_PEER, dgram(MSG_PROBE_ANSWER, probe_answer("tool", "1", "gw", "9")));
    put_record(&intro, C_TIME, Bytes{50});
    // To the link gw2's request made (the newest, id 2).
    put_record(&intro, C_LINK + FROM_STRANGER + TO_NEWEST, dgram(MSG_PROBE, probe("tool", 2, "gw2", 4, 2, "127.0.0.3", 6000)));
    put_record(&intro, C_LINK + FROM_STRANGER + TO_NEWEST, dgram(MSG_HEARTBEAT, fmt_heartbeat()));
    save("fuzz_client", "introduction", intro);

    Bytes link;
    // Has to come first: the heartbeat, stream and close records that follow are meant for a link
    // that already has its path.
    put_record(&link, C_PATH, Bytes{});
    put_record(&link, C_LINK + FROM_PEER, dgram(MSG_HEARTBEAT, fmt_heartbeat()));
    put_record(&link, C_LINK + FROM_PEER, dgram(MSG_HEARTBEAT_ANSWER, ""));
    put_record(&link, C_STREAM + FROM_PEER, data_segment(1, "hello", 1));
    put_record(&link, C_STREAM + FROM_PEER, stream_probe(1, 5));
    put_record(&link, C_STREAM + FROM_PEER, ack(40, 0, {}));
    put_record(&link, C_STREAM + FROM_PEER, direct("note"));
    put_record(&link, C_STREAM + FROM_STRANGER, mtu_probe(MSG_MTU_PROBE, 1416));
    put_record(&link, C_STREAM + FROM_PEER, mtu_probe(MSG_MTU_ANSWER, 20));
    put_record(&link, C_TIME, Bytes{255});
    // The close comes twice, first from another port of the peer and then from the peer's own. In
    // the other order the odd one would arrive after the link's own close.
    put_record(&link, C_LINK + FROM_PEER_OTHER_PORT, dgram(MSG_LINK_CLOSE, ""));
    put_record(&link, C_LINK + FROM_PEER, dgram(MSG_LINK_CLOSE, ""));
    save("fuzz_client", "link", link);
}

void stream_corpus() {
    const std::string message(3000, 'm');
    Bytes flow;
    put_record(&flow, 6, Bytes{40});
    // The tag is the kind plus 8 times a second number: 2 + 8 * 1 = 10 and 2 + 8 * 2 = 18 are both
    // kind 2, with 1 and 2 on top.
    put_record(&flow, 2 + 8 * 1, message);
    put_record(&flow, 2 + 8 * 2, std::string("short"));
    for (int i = 0; i < 4; ++i) put_record(&flow, 3, Bytes{});
    put_record(&flow, 4, Bytes{200});
    put_record(&flow, 5, Bytes{100});
    put_record(&flow, 3, Bytes{});
    put_record(&flow, 4, Bytes{255});
    put_record(&flow, 7, Bytes{0, 0, 0, 3, 0, 0, 0, 1});
    save("fuzz_stream", "flow", flow);

    Bytes hostile;
    // Segment 2 arrives before segment 1, and segment 2 carries the end flag, so the receiver has
    // to hold it back until the gap is filled.
    put_record(&hostile, 0, data_segment(2, "later", 1));
    put_record(&hostile, 0, data_segment(1, "first", 0));
    put_record(&hostile, 0, stream_probe(9, 1));
    put_record(&hostile, 0, direct("direct"));
    put_record(&hostile, 2, std::string("written"));
    put_record(&hostile, 3, Bytes{});
    put_record(&hostile, 1, ack(3, 1, {}));
    // An acknowledgement up to 9 that lists 2, 4 and 5 as missing, after one that listed none.
    put_record(&hostile, 1, ack(40, 9, {2, 4, 5}));
    put_record(&hostile, 4, Bytes{10});
    save("fuzz_stream", "hostile", hostile);
}

// Copies a frame out of the shared buffer. The length comes first so that a frame_build call can
// stand in its place: arguments are evaluated before the body runs, so the buffer is filled by the
// time it is copied.
Bytes frame(int n, const uint8_t* bytes) { return Bytes(bytes, bytes + n); }

void frames_corpus() {
    static uint8_t f[FRAME_MAX_SIZE];
    // The first byte picks the end and the mode: 0 and 2 are used for the tool's end, 1 and 3 for
    // the gateway's, and 2 and 3 are the ones with flow control.
    Bytes tool = {0};
    put_record(&tool, 0, frame(frame_build_login_result(f, 1), f));
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Kept as a copy of its own, because f is overwritten by the next frame; the credit and
    // message seeds below use it again.
    Bytes data = frame(frame_build_data(f, 1, reinterpret_cast<const uint8_t*>(page.data()), int(page.size()), 1), f);
    // A data frame in two pieces, as a stream read may hand it over: the
    // first leaves its message open (tag 4).
    put_record(&tool, 4, Bytes(data.begin(), data.begin() + 20));
    // The page alone has 40 bytes, so a cut at 20 falls inside the frame. Tag 0 ends the message
    // that tag 4 left open.
    put_record(&tool, 0, Bytes(data.begin() + 20, data.end()));
    put_record(&tool, 0, frame(frame_build_close(f, 1), f));
    put_record(&tool, 3, Bytes{});
    put_record(&tool, 0, frame(frame_build_login_result(f, 0), f));
    save("fuzz_frames", "tool", tool);

    Bytes gw = {1};
    // A wrong password comes before the one the other gateway seeds log in with, so this seed
    // covers both. The opens must follow the login.
    put_record(&gw, 0, frame(frame_build_login(f, "wrong", 0), f));
    put_record(&gw, 0, frame(frame_build_login(f, "fuzz-password", 1), f));
    put_record(&gw, 0, frame(frame_build_open(f, 1, "127.255.255.254", 80), f));
    // A second connection, to an address outside the loopback range, next to the one that the data
    // and close frames below use.
    put_record(&gw, 0, frame(frame_build_open(f, 2, "10.0.0.5", 80), f));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.255.255.254\r\n\r\n";
    put_record(&gw, 1, frame(frame_build_data(f, 1, reinterpret_cast<const uint8_t*>(request.data()), int(request.size()), 1), f));
    put_record(&gw, 0, frame(frame_build_close(f, 1), f));
    save("fuzz_frames", "gateway", gw);

    // Links that agreed on flow control: grants for a connection, for an
    // unknown one, and a grant far beyond a window.
    Bytes tool_credit = {2};
    put_record(&tool_credit, 0, frame(frame_build_login_result(f, 1), f));
    put_record(&tool_credit, 0, frame(frame_build_credit(f, 1, 65536), f));
    put_record(&tool_credit, 0, data);
    put_record(&tool_credit, 0, frame(frame_build_credit(f, 9, 1), f));
    // The largest 32-bit grant, on top of the 65536 given before. A sum kept in 32 bits would wrap
    // to 65535, which makes this a seed for the overflow case.
    put_record(&tool_credit, 0, frame(frame_build_credit(f, 1, 0xFFFFFFFFu), f));
    save("fuzz_frames", "tool-credit", tool_credit);
    Bytes gw_credit = {3};
    put_record(&gw_credit, 0, frame(frame_build_login(f, "fuzz-password", 1), f));
    put_record(&gw_credit, 0, frame(frame_build_open(f, 1, "127.255.255.254", 80), f));
    put_record(&gw_credit, 0, frame(frame_build_credit(f, 1, 0xFFFFFFFFu), f));
    put_record(&gw_credit, 1, frame(frame_build_data(f, 1, reinterpret_cast<const uint8_t*>(request.data()), int(request.size()), 1), f));
    save("fuzz_frames", "gateway-credit", gw_credit);

    // The largest data frame, as the stream hands it over in pieces.
    Bytes large = {1};
    put_record(&large, 0, frame(frame_build_login(f, "fuzz-password", 1), f));
    put_record(&large, 0, frame(frame_build_open(f, 1, "127.255.255.254", 80), f));
    // FRAME_MAX_DATA bytes of payload, the limit itself, so a mutation that adds to the length
    // goes straight over it.
    const Bytes body(FRAME_MAX_DATA, 0x42);
    Bytes most = frame(frame_build_data(f, 1, body.data(), int(body.size()), 1), f);
    for (size_t at = 0; at < most.size(); at += 8000) {
        // Cuts the frame into steps of 8000 and clamps the last one to the end: 20000 bytes would
        // give 8000, 8000 and 4000. Pieces before the end get tag 4, which keeps the message open;
        // the last gets tag 0.
        size_t to = std::min(most.size(), at + 8000);
        put_record(&large, to < most.size() ? 4 : 0, Bytes(most.begin() + long(at), most.begin() + long(to)));
    }
    save("fuzz_frames", "largest", large);

    // A header that announces more than a frame may hold, then a good frame.
    Bytes over = {1};
    uint8_t big[FRAME_HEADER_SIZE];
    put_u16(big, TF_DATA);
    put_u16(big + 2, 0);
    put_u16(big + 4, 30000);
    put_u16(big + 6, 30000);
    put_record(&over, 4, Bytes(big, big + sizeof big));
    // Only 4000 bytes follow the announced 30000 before tag 0 ends the message. The close frame
    // after it starts a new message, where reading has to find its place again.
    put_record(&over, 0, Bytes(4000, 0x41));
    put_record(&over, 0, frame(frame_build_close(f, 1), f));
    save("fuzz_frames", "oversized", over);

    // Messages of several frames, a message that ends in an empty piece, and
    // a frame that announces more than its message holds, with a good frame
    // in the next message.
    Bytes messages = {0};
    Bytes two = frame(frame_build_login_result(f, 1), f);
    Bytes closing = frame(frame_build_close(f, 1), f);
    // Puts a login result and a data frame back to back in one record, so a single read holds two
    // frames; the close then ends the message.
    two.insert(two.end(), data.begin(), data.end());
    put_record(&messages, 4, two);
    put_record(&messages, 0, closing);
    put_record(&messages, 4, data);
    // The data frame before is complete but its message is still open, and this empty record is
    // what ends it.
    put_record(&messages, 0, Bytes{});
    // One byte short: the frame's header announces a byte that the message doesn't hold.
    put_record(&messages, 0, Bytes(data.begin(), data.end() - 1));
    put_record(&messages, 0, closing);
    save("fuzz_frames", "messages", messages);
}

// Byte 0 % 5 of fuzz_proxy: 0 URL, 1 HTTP head, 2 and 3 SOCKS (byte / 5 % 3:
// version 4, the version 5 greeting, the version 5 request), 4 a browser's
// pieces through the request gathering.
Bytes pieces(const std::vector<Bytes>& list) {
    // Selector 4 leads to the request gathering. Each piece becomes a record of its own, so the
    // target sees the same cuts that the list has.
    Bytes b = {4};
    for (const Bytes& piece : list) put_record(&b, 0, piece);
    return b;
}

// Plain text as bytes, without the selector that text_bytes adds; pieces puts that in front once
// for the whole list.
Bytes piece(const std::string& text) { return Bytes(text.begin(), text.end()); }

void proxy_corpus() {
    save("fuzz_proxy", "url", text_bytes(0, "http://10.0.0.5:8080/index.html"));
    save("fuzz_proxy", "url-https", text_bytes(0, "https://192.168.1.1/"));
    const std::string get = "GET http://intranet.example:8080/a?b=c HTTP/1.1\r\nHost: intranet.example:8080\r\n"
                            "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n";
    const std::string connect = "CONNECT 10.0.0.5:443 HTTP/1.1\r\nHost: 10.0.0.5:443\r\n\r\n";
    save("fuzz_proxy", "head-get", text_bytes(1, get));
    save("fuzz_proxy", "head-connect", text_bytes(1, connect));
    save("fuzz_proxy", "socks4", Bytes{2, 4, 1, 0, 80, 10, 0, 0, 5, 'u', 0});
    // An address of the form 0.0.0.x with x not zero tells the parser that a host name follows the
    // user, which is empty here. Both texts need their closing zero.
    save("fuzz_proxy", "socks4a", Bytes{2, 4, 1, 0, 80, 0, 0, 0, 1, 0, 'h', 'o', 's', 't', 0});
    // 2 + 5 = 7 selects the greeting: 7 % 5 = 2, and 7 / 5 % 3 = 1. It offers two methods, 0 and
    // 2.
    save("fuzz_proxy", "socks5-greeting", Bytes{2 + 5, 5, 2, 0, 2});
    save("fuzz_proxy", "socks5-ipv4", Bytes{2 + 5 * 2, 5, 1, 0, 1, 10, 0, 0, 5, 0, 80});
    // The name has its length, 4, in front and no closing zero. The port is high byte first: 1 *
    // 256 + 187 = 443.
    save("fuzz_proxy", "socks5-name", Bytes{2 + 5 * 2, 5, 1, 0, 3, 4, 'h', 'o', 's', 't', 1, 187});
    // The cut falls inside the header name "Host" and the body follows the blank line in the
    // second piece, so the gathering must join pieces and also keep what comes after the head.
    save("fuzz_proxy", "gather-http", pieces({piece("GET http://10.0.0.5/ HTTP/1.1\r\nHo"), piece("st: 10.0.0.5\r\n\r\nbody")}));
    save("fuzz_proxy", "gather-connect", pieces({piece(connect), piece("\x16\x03\x01 hello")}));
    // The first piece holds the whole greeting, 5 1 0, and the first byte of the request. The rest
    // of the request follows in the second, so message ends and piece ends don't match.
    save("fuzz_proxy", "gather-socks5", pieces({Bytes{5, 1, 0, 5}, Bytes{1, 0, 1, 10, 0, 0, 5, 0, 80}, piece("GET / HTTP/1.1\r\n")}));
    save("fuzz_proxy", "gather-socks4a", pieces({Bytes{4, 1, 0, 80, 0, 0, 0, 1}, Bytes{'u', 0, 'h', 'o', 's', 't', 0}}));
}

// Tags of fuzz_rendezvous: kind (0) + 4 * socket + 64 * sender; 3 lets time pass.
uint8_t rv(int socket, int sender) { return uint8_t(4 * socket + 64 * sender); }

void rendezvous_corpus() {
    Bytes session;
    // rv leaves the low two bits 0 for the kind, and its byte has room for sockets 0 to 15 and
    // senders 0 to 3: rv(2, 1) is 8 + 64 = 72.
    put_record(&session, rv(0, 0), dgram(MSG_SERVER_LIST_REQUEST, SERVER_LIST_REQUEST_TEXT));
    put_record(&session, rv(0, 0), dgram(MSG_SERVER_PROBE, ""));
    char t[DGRAM_MAX_TEXT + 1];
    msg_format_nat_test_request(t, sizeof t, "127.0.0.2", 8888, 2);
    put_record(&session, rv(0, 0), dgram(MSG_NAT_TEST_REQUEST, t));
    put_record(&session, rv(1, 0), dgram(MSG_NAT_OPENER, ""));
    put_record(&session, rv(0, 0), dgram(MSG_LOGIN, "gw"));
    put_record(&session, rv(0, 0), dgram(MSG_KEEPALIVE, fmt_keepalive("gw", 0)));
    put_record(&session, rv(2, 1), dgram(MSG_KEEPALIVE, fmt_keepalive("tool", 1)));
    // Time passes between two keepalives of gw, so the second one meets an entry that has aged.
    put_record(&session, 3, Bytes{60});
    put_record(&session, rv(0, 0), dgram(MSG_KEEPALIVE, fmt_keepalive("gw", 0)));
    save("fuzz_rendezvous", "session", session);

    Bytes intro;
    // Both ends register before either asks for a link, because an introduction needs to find them
    // by name.
    put_record(&intro, rv(0, 0), dgram(MSG_LOGIN, "gw"));
    put_record(&intro, rv(0, 0), dgram(MSG_KEEPALIVE, fmt_keepalive("gw", 0)));
    put_record(&intro, rv(0, 1), dgram(MSG_KEEPALIVE, fmt_keepalive("tool", 1)));
    put_record(&intro, rv(0, 2), dgram(MSG_LINK_REQUEST, link_request("gw", 0, "tool", 1, "")));
    // The other half of the introduction, with names and links swapped. Senders 2 and 3 stand for
    // the link sockets of tool and gw, apart from 0 and 1, which they registered from.
    put_record(&intro, rv(0, 3), dgram(MSG_LINK_REQUEST, link_request("tool", 1, "gw", 9, "")));
    // Sockets 4 and 5 are the relay endpoints the introduction opened.
    put_record(&intro, rv(4, 2), dgram(MSG_PROBE, probe("gw", 9, "tool", 1, 3, "127.0.0.1", 43000)));
    put_record(&intro, rv(4, 3), dgram(MSG_PROBE, probe("tool", 1, "gw", 9, 3, "127.0.0.1", 43000)));
    // Stream data goes through the relay only after both ends have probed it, so the relay has
    // seen an address for each side.
    put_record(&intro, rv(4, 2), data_segment(1, "through the relay", 1));
    put_record(&intro, rv(5, 3), mtu_probe(MSG_MTU_PROBE, 1416));
    put_record(&intro, 3, Bytes{90});
    put_record(&intro, rv(4, 3), dgram(MSG_RELAY_RELEASE, ""));
    save("fuzz_rendezvous", "introduction", intro);
}

Bytes args(uint8_t which, const std::vector<std::string>& list) {
    Bytes b = {which};
    for (size_t i = 0; i < list.size(); ++i) {
        // The zero stands between arguments and not after the last one: "a" and "b" become the
        // selector, 'a', 0, 'b'. An argument therefore can't hold a zero byte itself.
        if (i > 0) b.push_back(0);
        b.insert(b.end(), list[i].begin(), list[i].end());
    }
    return b;
}

void texts_corpus() {
    // Byte 0 % 7: 0 or 6 command line (byte / 7 % 3: tool, gateway, rendezvous), 1 server address,
    // 2 password file, 3 allow list, 4 INI, 5 registry file.
    save("fuzz_texts", "cli", args(0, {"--server", "127.0.0.1:8888", "--serial", "gw", "--password-file", "/p", "--url",
                                       "http://10.0.0.5/", "--auto-connect", "-v"}));
    // Gives the server as --server=value, where the seed before uses two separate arguments, so
    // both spellings are in the corpus.
    save("fuzz_texts", "cli-netcheck", args(0, {"netcheck", "--server=rv.example:9000", "--timeout", "5"}));
    save("fuzz_texts", "gateway", args(7, {"--serial", "gw", "--password-file", "/p", "--allow", "10.0.0.0/8,192.168.1.5",
                                           "--server", "127.0.0.1"}));
    // 14 % 7 = 0 picks the command line and 14 / 7 % 3 = 2 the rendezvous options; the gateway's 7
    // gives 1 in the same way.
    save("fuzz_texts", "rendezvous", args(14, {"--listen", "127.0.0.1,127.0.0.2", "--port", "8888", "--relay-ports",
                                               "43000-43999", "--relay-lists", "both", "--round-constant", "0x7f4a7c15",
                                               "--state-dir", "/tmp/x", "--verbose"}));
    save("fuzz_texts", "server-address", text_bytes(1, "rendezvous.example.org:8888"));
    save("fuzz_texts", "password", text_bytes(2, "secret password\nsecond line\n"));
    save("fuzz_texts", "allow", text_bytes(3, "10.0.0.0/8,172.16.0.0/12,192.168.1.5"));
    // Holds a comma inside quotes and one outside, escaped backslash and quote characters, and the
    // key SERVER in two sections, so a reader that ignores sections would mix up the values.
    save("fuzz_texts", "ini", text_bytes(4, "[General]\nSERVER=\"rv.example, 2:8888\"\nAUTOSTART=true\nLIST=a, b\n"
                                            "ESC=\"a\\\\b\\\"c\"\n[Other]\nSERVER=no\n"));

    rendezvous::Registry reg;
    rendezvous::registry_init(&reg, 16, 20);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = inet_addr("127.0.0.5");
    rendezvous::registry_login(&reg, "gw", a, 0, 1000);
    a.sin_port = htons(40001);
    rendezvous::registry_keepalive(&reg, "tool", a, 1, true, 22, 4, 1000);
    // The file goes straight into the root folder, which the save calls above have already made if
    // it was missing.
    std::string path = g_root + "/registry.tmp", error;
    auto save_registry = [&](const char* name) {
        // registry_save writes to a path, so the seed takes a detour through a temporary file.
        // Both times are fixed to keep the seed repeatable; if the save fails, this seed is left
        // out.
        if (!rendezvous::registry_save(&reg, path, 1000, 1700000000, &error)) return;
        FILE* f = std::fopen(path.c_str(), "rb");
        Bytes file = {5};
        // An int and not a byte, so that a 0xFF in the file isn't taken for EOF.
        int c;
        while (f != nullptr && (c = std::fgetc(f)) != EOF) file.push_back(uint8_t(c));
        if (f != nullptr) std::fclose(f);
        // Removed again so that the corpus folder is left with the targets' folders and no stray
        // file.
        std::remove(path.c_str());
        save("fuzz_texts", name, file);
    };
    save_registry("registry");
    // Bindings are added after the first save, so "registry" is without them and "registry-keys"
    // has them. The key texts are 64 hex digits each, and "offline" gets one without having logged
    // in.
    rendezvous::registry_bind(&reg, "gw", std::string(64, 'a'));
    rendezvous::registry_bind(&reg, "offline", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    save_registry("registry-keys");
    // The layout before key bindings, still read.
    save("fuzz_texts", "registry-version-1",
         text_bytes(5, "tessel-rendezvous registry 1\ngw 127.0.0.5:40000 0 1 0 0 1700000000\n"));
}

// The Internet checksum: adds the header as 16-bit words, high byte first, folds the carries back
// into the low 16 bits and inverts the result. The checksum field must be 0 while this runs, and
// an odd last byte would be left out.
uint16_t ip_checksum(const uint8_t* h, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void wanem_corpus() {
    Bytes ip = {0, 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x13, 0x88, 0x22, 0xB8, 0, 8, 0, 0};
    uint16_t sum = ip_checksum(ip.data() + 1, 20);
    // The header's checksum field is at offset 10, which is 11 here because of the selector. The
    // words add up to 0x9931, so the field gets 0x66CE.
    ip[11] = uint8_t(sum >> 8);
    ip[12] = uint8_t(sum);
    save("fuzz_wanem", "ipv4", ip);
    // The selector and a 40-byte IPv6 header. The zero fill supplies selector 0, and the 6 in the
    // upper half of the next byte is the version.
    Bytes ip6(41, 0);
    ip6[1] = 0x60;
    save("fuzz_wanem", "ipv6", ip6);
    save("fuzz_wanem", "endpoint", text_bytes(1, "site-a:tun0:10.0.0.1,10.0.0.2@loss=5,delay=20"));
    save("fuzz_wanem", "loss", text_bytes(2 + 3 * 2, "12.5"));
    // 2 + 3 * 5 = 17: 17 % 3 = 2 selects the impairment parser and 17 / 3 = 5 the key "rate" in
    // the target's list.
    save("fuzz_wanem", "rate", text_bytes(2 + 3 * 5, "100"));
}

}  // namespace

// Byte 0 of fuzz_secure: 0 offer, 1 hello, 2 result, 3 a sealed frame to
// the gateway, 7 one to the tool; the messages of its fixed exchange.
void secure_corpus() {
    // Has to run before SecurePair is made, since the pair's messages and keys are ready as soon
    // as it is declared.
    secure_init();
    SecurePair p;
    auto with = [](uint8_t first, const uint8_t* bytes, size_t n) {
        Bytes b = {first};
        b.insert(b.end(), bytes, bytes + n);
        return b;
    };
    // The frame header is skipped in these three, because the target takes the bare payload behind
    // the selector byte.
    save("fuzz_secure", "offer", with(0, p.offer + FRAME_HEADER_SIZE, SECURE_OFFER_PAYLOAD));
    save("fuzz_secure", "hello", with(1, p.hello + FRAME_HEADER_SIZE, SECURE_HELLO_PAYLOAD));
    save("fuzz_secure", "result", with(2, p.result + FRAME_HEADER_SIZE, SECURE_RESULT_PAYLOAD));
    uint8_t inner[FRAME_MAX_SIZE], sealed[FRAME_MAX_SIZE];
    // 18 is the length of the request text without its terminating zero.
    int n = frame_build_data(inner, 1, reinterpret_cast<const uint8_t*>("GET / HTTP/1.1\r\n\r\n"), 18, 0);
    int m = secure_seal(&p.tool_keys, inner, n, sealed);
    save("fuzz_secure", "sealed-to-gateway", with(3, sealed, size_t(m)));
    // The same inner frame sealed with the gateway's keys, for the opposite direction; the first
    // sealed bytes were already saved, so the buffer can be used again.
    m = secure_seal(&p.gateway_keys, inner, n, sealed);
    save("fuzz_secure", "sealed-to-tool", with(7, sealed, size_t(m)));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    // Must be set before the first corpus function runs, because save builds each path from it.
    g_root = argv[1];
    dgram_corpus();
    client_corpus();
    stream_corpus();
    frames_corpus();
    proxy_corpus();
    rendezvous_corpus();
    texts_corpus();
    wanem_corpus();
    secure_corpus();
    return 0;
}
