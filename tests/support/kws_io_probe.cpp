// A process that replaces a file and reports it, for tests that look at what the replacement
// left on disk once the process is gone (run it with the io_trace shim preloaded):
//
//   kws_io_probe replace PATH TEXT durable|atomic      replace_file of PATH with TEXT
//   kws_io_probe resource CONFIG TENANT ENV START      resolves a resource environment (and so
//                                                      writes its "file" resources)
//
// Once the call has returned it appends "reported" to the file named by KWS_IO_TRACE, then
// waits to be killed. Exit status: 1 wrong use, 2 the call failed (message on standard error).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "libcommon/file_io.hpp"
#include "libconfig/korvel_config.hpp"
#include "libresources/korvel_resources.hpp"

using namespace korvel;

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 4 && a[0] == "replace") {
            replace_file(a[1], a[2], a[3] == "durable" ? Durability::durable : Durability::atomic);
        } else if (a.size() == 5 && a[0] == "resource") {
            KorvelConfig config(a[1]);
            KorvelResources resources(config);
            resources.get_resources(a[2], a[3], a[4]);
        } else {
            std::cerr << "usage: kws_io_probe replace PATH TEXT durable|atomic | resource CONFIG TENANT ENV "
                         "START\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    if (const char* trace = std::getenv("KWS_IO_TRACE")) {
        UniqueFd fd(::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (fd) write_all(fd.get(), "reported\n", trace);
    }
    for (;;) ::pause();
}
