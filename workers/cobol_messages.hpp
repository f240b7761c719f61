#pragma once
// Texts and sizes the COBOL worker shares with the server, with service programs (through the
// copybook KWSCALL.cpy) and with whoever reads batch records and logs. Their spelling is part of
// the contract.

#include <cstddef>
#include <string_view>

namespace korvel::cobol {

// The layout of KWS-CALL: five 32-bit integers, and its version.
inline constexpr int kCallVersion = 1;
// KWS-REQUEST and KWS-RESPONSE are PIC X(8388608): the buffers are exactly that large.
inline constexpr std::size_t kBufferSize = 8388608;

// Entry points that service programs CALL; exported by the worker executable.
inline constexpr std::string_view kProgressEntry = "KWSPROGRESS";
inline constexpr std::string_view kRegisterEntry = "KWSREGISTER";

// Traceback classes. A runtime error is sent under its exception name (EC-BOUND-SUBSCRIPT, ...),
// or this one when libcob names none.
inline constexpr std::string_view kRuntimeError = "CobolRuntimeError";
inline constexpr std::string_view kProgramError = "ProgramError";  // a crash signal, a bad answer
inline constexpr std::string_view kResponseTooLarge = "ResponseTooLarge";
inline constexpr std::string_view kValueError = "ValueError";  // a submit message that cannot be used
inline constexpr std::string_view kStartError = "StartError";  // the worker cannot serve at all

// Variables the worker sets for every call, over the resource environment.
inline constexpr std::string_view kEnvSvc = "KWS_SVC";
inline constexpr std::string_view kEnvSes = "KWS_SES";
inline constexpr std::string_view kEnvRes = "KWS_RES";

// Answers made without calling the program.
inline constexpr int kNotFoundStatus = 404;
inline constexpr std::string_view kNotFoundCode = "PROGRAM_NOT_FOUND";
inline constexpr int kRequestTooLargeStatus = 413;
inline constexpr std::string_view kRequestTooLargeCode = "REQUEST_TOO_LARGE";

}  // namespace korvel::cobol
