#pragma once
// Texts the CGI worker sends to the server or hands to the programs it runs. Their spelling is
// part of the contract with service programs and with whoever reads batch records and logs.

#include <string_view>

namespace korvel::cgi {

// Traceback classes: the failure's name as the server records it.
inline constexpr std::string_view kProgramError = "ProgramError";        // non-zero exit or a signal
inline constexpr std::string_view kStatusLineError = "StatusLineError";  // malformed "Status:" header
inline constexpr std::string_view kResponseTooLarge = "ResponseTooLarge";
inline constexpr std::string_view kOSError = "OSError";        // the program could not be started
inline constexpr std::string_view kValueError = "ValueError";  // a submit message that cannot be used

// Variables the worker sets in every program's environment, over the resource environment.
inline constexpr std::string_view kEnvSvc = "KWS_SVC";
inline constexpr std::string_view kEnvSes = "KWS_SES";
inline constexpr std::string_view kEnvRes = "KWS_RES";

// Lines a program writes on descriptor 3.
inline constexpr std::string_view kLineProgress = "progress";
inline constexpr std::string_view kLineRegister = "register";

// The body of the answer to a request larger than the descriptor's "request-size".
inline constexpr int kRequestTooLargeStatus = 413;
inline constexpr std::string_view kRequestTooLargeCode = "REQUEST_TOO_LARGE";

}  // namespace korvel::cgi
