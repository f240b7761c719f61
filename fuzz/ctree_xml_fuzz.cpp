// The c-tree XML edits on any pair of documents (the node's and the tenant's, split at the first
// NUL). The written form reads back and is written the same again; copying sections in and
// taking them out again restores the written form.

#include "fuzz/fuzz_target.hpp"
#include "libctreexml/ctree_xml.hpp"

KWS_FUZZ_TARGET(ctree_xml) {
    using namespace korvel;
    std::string_view text = fuzz::as_text(data, size);
    auto nul = text.find('\0');
    std::string_view node_text = text.substr(0, nul);
    std::string_view tenant_text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    static const std::string folder = normalise_ctree_folder("/srv/t1");
    try {
        CtreeDocument node = CtreeDocument::parse(node_text, "node.xml");
        const std::string written = node.write();
        CtreeDocument again = CtreeDocument::parse(written, "written");
        KWS_FUZZ_CHECK(again.write() == written);
        KWS_FUZZ_CHECK(again.root_elements() == node.root_elements());

        CtreeDocument tenant = CtreeDocument::parse(tenant_text, "tenant.xml");
        again.remove_sections(folder);
        const std::string without = again.write();
        std::size_t taken = again.take_sections(tenant, folder);
        KWS_FUZZ_CHECK(again.covers(folder) == (taken > 0));
        KWS_FUZZ_CHECK(again.remove_sections(folder) == taken);
        KWS_FUZZ_CHECK(again.write() == without);
    } catch (const KorvelError&) {
    }
    return 0;
}
