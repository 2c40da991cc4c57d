// Lossy UTF-8 decoding of bytes that arrive in pieces (a child's output read
// in chunks), by the rule of utf8_lossy: well-formed sequences pass through,
// each maximal ill-formed subsequence becomes one U+FFFD, a sequence split
// across two feeds is joined, and `finish` turns one left open into U+FFFD.
//
//   Utf8LossyDecoder decoder;
//   while (auto chunk = read_some()) decoder.feed(*chunk, text);
//   decoder.finish(text);
#pragma once

#include <string>
#include <string_view>

namespace palavo {

class Utf8LossyDecoder {
public:
    void feed(std::string_view bytes, std::string& out);
    void finish(std::string& out);

private:
    void feed_byte(unsigned char c, std::string& out);

    char m_pending[4] {};
    int m_have { 0 };
    int m_need { 0 };
    unsigned char m_low { 0x80 };
    unsigned char m_high { 0xBF };
};

} // namespace palavo
