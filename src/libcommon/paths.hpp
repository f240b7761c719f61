#pragma once
// Path helpers on POSIX path texts (no file system access unless the name says so).

#include <string>
#include <string_view>

namespace korvel {

/// Lexical normalisation: "//" and "." removed, ".." folded; "" gives ".".
std::string normpath(std::string_view p);
/// `b` when it is absolute, otherwise `a` + "/" + `b`.
std::string path_join(std::string_view a, std::string_view b);
/// The text before the last "/" ("" when there is none; "/" for a file in the root).
std::string dirname_of(std::string_view p);
/// The text after the last "/".
std::string basename_of(std::string_view p);
/// Normalised absolute form, relative paths taken from the current working directory.
std::string abspath(std::string_view p);
/// Whether `inner` (normalised) is `outer` (normalised) or lies below it.
bool path_is_within(std::string_view inner, std::string_view outer);
/// The absolute path of the running executable.
std::string executable_path();
/// The parent folder of the folder that holds the running executable.
std::string install_path();

bool is_regular_file(const std::string& p);
bool is_directory(const std::string& p);
/// Modification time in seconds since the epoch (with fraction); throws OSError.
double file_mtime(const std::string& p);

}  // namespace korvel
