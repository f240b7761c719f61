#pragma once
// What a service program writes, read back: the optional "Status:" header of standard output,
// the lines of descriptor 3, and the capped tail of standard error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cgi {

/// Standard output split into the status code and the body.
struct ProgramAnswer {
    int status = 200;
    std::size_t body_offset = 0;  ///< where the body begins in the output
};

/// Reads the optional header of a program's standard output. An output that does not begin
/// with "Status:" (any letter case) is all body, with 200. Otherwise the first line must be
/// "Status:", blanks, a code from 100 to 599 and optionally a blank and a reason phrase; it is
/// followed by an empty line (or the end of the output) and then the body. Lines end in "\n" or
/// "\r\n". Returns the error message for a header that does not read so.
std::variant<ProgramAnswer, std::string> parse_program_output(std::string_view out);

/// "progress N" on descriptor 3.
struct ProgressLine {
    std::int64_t value = 0;
};
/// "register CLASS VALUE" on descriptor 3; the value is everything after the blanks that
/// follow the class, inner blanks included.
struct RegisterLine {
    std::string cls;
    std::string value;
};
using Fd3Line = std::variant<ProgressLine, RegisterLine>;

/// One line of descriptor 3 without its line end ("\r" before it is dropped too). None for a
/// line that is neither form: unknown words, a number that is not a decimal integer, a class
/// holding "|" (the protocol's separator), an empty class or value.
std::optional<Fd3Line> parse_fd3_line(std::string_view line);

/// Keeps the last `cap` bytes of a stream.
class TailBuffer {
  public:
    explicit TailBuffer(std::size_t cap) : cap_(cap) {}
    void append(std::string_view data);
    /// Whether bytes were dropped from the front.
    bool truncated() const { return dropped() > 0; }
    std::size_t dropped() const { return dropped_ + (buf_.size() > cap_ ? buf_.size() - cap_ : 0); }
    /// The kept bytes as text: when bytes were dropped, it starts after the first line end (so
    /// the first line is whole) unless that would leave nothing; invalid UTF-8 is replaced.
    std::string text() const;

  private:
    std::size_t cap_;
    std::size_t dropped_ = 0;
    std::string buf_;
};

/// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace korvel::cgi
