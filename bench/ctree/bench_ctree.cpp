// Add and remove of one tenant's c-tree sections on a node file that already holds many tenants:
// each edit locks, parses, rewrites through a synced temporary file and renames.
// Usage: bench_ctreexml [tenants in the file] [edits]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libctreexml/ctree_xml.hpp"

int main(int argc, char** argv) {
    const int tenants = argc > 1 ? std::atoi(argv[1]) : 200;
    const int edits = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwsbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string dir = tmpl;
    std::string node = "<CTreeClient>\n";
    for (int i = 0; i < tenants; ++i) {
        node += "  <instance name=\"t" + std::to_string(i) + "\"><file dir=\"/srv/t" + std::to_string(i) +
                "/data\" mode=\"rw\" /><file dir=\"/srv/t" + std::to_string(i) + "/idx\" /></instance>\n";
    }
    node += "  <settings timeout=\"30\" />\n</CTreeClient>";
    std::ofstream(dir + "/ctree.xml") << node;
    std::ofstream(dir + "/new.xml") << "<r><instance><file dir=\"/srv/new/data\" /></instance></r>";

    std::vector<double> times;
    for (int i = 0; i < edits; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (i % 2 == 0) {
            korvel::add_ctree_config(dir + "/ctree.xml", dir + "/new.xml", "/srv/new");
        } else {
            korvel::remove_ctree_config(dir + "/ctree.xml", "/srv/new");
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    double total = 0;
    for (double t : times) total += t;
    std::printf("c-tree edits: %d tenants in the file (%zu bytes), %d edits\n", tenants, node.size(), edits);
    std::printf("  mean %.3f ms, p50 %.3f ms, p99 %.3f ms, %.0f edits/s\n", total / edits,
                times[times.size() / 2], times[times.size() * 99 / 100], edits / (total / 1000));
    std::filesystem::remove_all(dir);
    return 0;
}
