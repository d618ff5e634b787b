// How the fuzz targets that take several messages read their input, and how
// the corpus generator writes it: a run of records, each a tag byte, a
// big-endian 16-bit length and that many bytes. A record cut short by the
// end of the input keeps what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Record {
    uint8_t tag;
    const uint8_t* bytes;
    size_t size;
};

class RecordReader {
public:
    RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // The next record; false at the end of the input.
    bool next(Record* out) {
        if (pos_ >= size_) return false;
        out->tag = data_[pos_++];
        size_t len = 0;
        for (int i = 0; i < 2 && pos_ < size_; ++i) len = len << 8 | data_[pos_++];
        if (len > size_ - pos_) len = size_ - pos_;
        out->bytes = data_ + pos_;
        out->size = len;
        pos_ += len;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Appends one record (the generator's side).
inline void put_record(std::vector<uint8_t>* out, uint8_t tag, const uint8_t* bytes, size_t size) {
    if (size > 0xFFFF) size = 0xFFFF;
    out->push_back(tag);
    out->push_back(uint8_t(size >> 8));
    out->push_back(uint8_t(size));
    out->insert(out->end(), bytes, bytes + size);
}

inline void put_record(std::vector<uint8_t>* out, uint8_t tag, const std::vector<uint8_t>& bytes) {
    put_record(out, tag, bytes.data(), bytes.size());
}

inline void put_record(std::vector<uint8_t>* out, uint8_t tag, const std::string& text) {
    put_record(out, tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A fault the target found: says what, and aborts so that libFuzzer keeps
// the input.
[[noreturn]] void fuzz_fail(const char* what);
#define FUZZ_CHECK(cond)                                                 \
    do {                                                                 \
        if (!(cond)) fuzz_fail(__FILE__ ": check failed: " #cond);       \
    } while (0)
