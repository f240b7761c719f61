#pragma once
// The small files that "file" resources write into the folder "data" of `path_temp`.

#include <string>
#include <string_view>

namespace korvel {

/// The full path of the resource file `name` in `data_dir`, normalised. Throws ResourceError when
/// the name would place the file anywhere but inside `data_dir` (absolute names, ".." that
/// climbs out, a sub-folder that is a link to elsewhere), OSError when `data_dir` or the file's
/// folder does not exist.
std::string resource_file_path(const std::string& data_dir, std::string_view name, std::string_view urn);

}  // namespace korvel
