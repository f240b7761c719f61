// The configuration reader on any file content. The reader creates the folder "path_temp"
// names, so a text that parses as an object has its "path_temp" pointed into a scratch folder;
// everything else reaches the reader as it is. A configuration it accepts is writable JSON and
// gives the server's typed settings.

#include "fuzz/fuzz_target.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"

KWS_FUZZ_TARGET(config) {
    using namespace korvel;
    static fuzz::ScratchDir dir;
    static const std::string file = dir.file("config.json");
    std::string_view text = fuzz::as_text(data, size);
    std::string contained;
    try {
        boost::json::value v = parse_json(text);
        if (auto* o = v.if_object(); o && o->contains("path_temp")) {
            (*o)["path_temp"] = dir.file("temp");
            contained = to_json(v);
            text = contained;
        }
    } catch (const JsonParseError&) {
    }
    fuzz::put_file(file, text);
    try {
        LoadedConfig loaded = json_config_from_file(file);
        (void)to_json(loaded.json, 4);
        (void)make_config_data(std::move(loaded));
    } catch (const KorvelError&) {
    }
    return 0;
}
