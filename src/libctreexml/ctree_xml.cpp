#include "libctreexml/ctree_xml.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "libcommon/file_io.hpp"

namespace korvel {

namespace {

// Whitespace between elements is kept; comments, processing instructions, the declaration and
// the DOCTYPE are not. A fragment parse keeps text outside the root, which is then refused
// (pugixml would otherwise drop it silently, and accept several roots).
constexpr unsigned kParseOptions =
    (pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment) &
    ~(pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool only_space(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

std::string line_column(std::string_view text, std::ptrdiff_t offset) {
    size_t end = std::min(text.size(), static_cast<size_t>(std::max<std::ptrdiff_t>(offset, 0)));
    size_t line = 1, column = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// pugixml leaves a reference to an entity it does not know ("&name;") in the text as it stands,
// so writing it again would turn it into "&amp;name;". A conforming reader refuses it; so do we.
// Returns the offset of the first such reference in markup and text (comments, CDATA, processing
// instructions and the DOCTYPE skipped), or none. Text that is not ASCII-compatible (UTF-16) is
// not scanned.
std::optional<size_t> unknown_entity(std::string_view t) {
    if (t.size() >= 2 && ((t[0] == '\xFE' && t[1] == '\xFF') || (t[0] == '\xFF' && t[1] == '\xFE') ||
                          t[0] == '\0' || t[1] == '\0'))
        return std::nullopt;
    auto skip_to = [&](size_t from, std::string_view end) {
        size_t e = t.find(end, from);
        return e == std::string_view::npos ? t.size() : e + end.size();
    };
    size_t i = 0;
    while (i < t.size()) {
        if (t.compare(i, 4, "<!--") == 0) {
            i = skip_to(i + 4, "-->");
        } else if (t.compare(i, 9, "<![CDATA[") == 0) {
            i = skip_to(i + 9, "]]>");
        } else if (t.compare(i, 2, "<?") == 0) {
            i = skip_to(i + 2, "?>");
        } else if (t.compare(i, 9, "<!DOCTYPE") == 0) {
            // An internal subset ends with "]" before the closing ">".
            size_t gt = t.find('>', i);
            size_t br = t.find('[', i);
            i = (br != std::string_view::npos && br < gt) ? skip_to(skip_to(br, "]"), ">") : skip_to(i, ">");
        } else if (t[i] == '&') {
            size_t semi = t.find(';', i);
            std::string_view ref = t.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
            bool known = ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot";
            if (!known && ref.size() >= 2 && ref[0] == '#') {
                bool hex = ref[1] == 'x';
                std::string_view digits = ref.substr(hex ? 2 : 1);
                known = !digits.empty();
                unsigned long cp = 0;
                for (char c : digits) {
                    known = known && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                          : std::isdigit(static_cast<unsigned char>(c)) != 0);
                    unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                    if (known && cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + d;
                }
                // A reference to a character XML does not have (NUL, say) is no character at all:
                // pugixml would cut the value there.
                known = known && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
            }
            if (!known) return i;
            i = semi + 1;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// The code point of the UTF-8 sequence at s[i], advancing i; none for bytes that are not UTF-8.
std::optional<unsigned> next_code_point(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (b0 < 0xC2 || b0 > 0xF4 || i + n > s.size()) return std::nullopt;
    unsigned cp = b0 & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += n;
    return cp;
}

[[noreturn]] void throw_not_utf8() {
    throw XmlParseError("not well-formed (invalid token): the text is not UTF-8");
}

void put_reference(std::string& out, unsigned cp) {
    out += "&#";
    out += std::to_string(cp);
    out += ';';
}

enum class Context { text, attribute };

// Text or an attribute value with the markup characters escaped and every character beyond
// ASCII as a numeric character reference. Line ends and tabs in attribute values are written
// as references, since a reader would turn them into blanks otherwise.
void put_escaped(std::string& out, std::string_view s, Context ctx) {
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            auto cp = next_code_point(s, i);
            if (!cp) throw_not_utf8();
            put_reference(out, *cp);
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '"':
                out += ctx == Context::attribute ? "&quot;" : "\"";
                break;
            case '\n':
                ctx == Context::attribute ? out += "&#10;" : out += '\n';
                break;
            case '\t':
                ctx == Context::attribute ? out += "&#9;" : out += '\t';
                break;
            default:
                out += c;
        }
    }
}

// A CDATA section as it was, except that characters beyond ASCII stand between sections as
// references (inside a section they could not be written as references).
void put_cdata(std::string& out, std::string_view s) {
    if (s.empty()) {
        out += "<![CDATA[]]>";
        return;
    }
    size_t i = 0;
    while (i < s.size()) {
        size_t ascii = i;
        while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
        if (ascii > i) {
            out += "<![CDATA[";
            out.append(s, i, ascii - i);
            out += "]]>";
            i = ascii;
            continue;
        }
        auto cp = next_code_point(s, i);
        if (!cp) throw_not_utf8();
        put_reference(out, *cp);
    }
}

// Names are written as they are: beyond ASCII they cannot be references, and the header
// declares UTF-8.
void put_name(std::string& out, const char* name) {
    std::string_view s(name);
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else if (!next_code_point(s, i)) {
            throw_not_utf8();
        }
    }
    out += s;
}

void put_node(std::string& out, const pugi::xml_node& node) {
    switch (node.type()) {
        case pugi::node_pcdata:
            put_escaped(out, node.value(), Context::text);
            return;
        case pugi::node_cdata:
            put_cdata(out, node.value());
            return;
        case pugi::node_element:
            break;
        default:
            return;  // nothing else is parsed
    }
    out += '<';
    put_name(out, node.name());
    for (const pugi::xml_attribute& a : node.attributes()) {
        out += ' ';
        put_name(out, a.name());
        out += "=\"";
        put_escaped(out, a.value(), Context::attribute);
        out += '"';
    }
    if (!node.first_child()) {
        out += " />";
        return;
    }
    out += '>';
    for (const pugi::xml_node& child : node.children()) put_node(out, child);
    out += "</";
    put_name(out, node.name());
    out += '>';
}

bool is_instance(const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), "instance") == 0;
}

// An instance belongs to the folder when one of its "file" children has a "dir" that begins
// with the folder; the "dir" itself is compared as written.
bool belongs(const pugi::xml_node& instance, std::string_view folder) {
    for (const pugi::xml_node& f : instance.children("file")) {
        if (std::string_view(f.attribute("dir").value()).starts_with(folder)) return true;
    }
    return false;
}

pugi::xml_node root_of(const pugi::xml_document& doc) { return doc.document_element(); }

// The first element nested deeper than `bound`, or none; walked without recursion.
pugi::xml_node too_deep(const pugi::xml_document& doc, std::size_t bound) {
    std::size_t depth = 0;  // of `n`'s parent: 0 for the document's own children
    pugi::xml_node n = doc.first_child();
    while (n) {
        if (n.type() == pugi::node_element && depth + 1 > bound) return n;
        if (n.first_child()) {
            n = n.first_child();
            ++depth;
            continue;
        }
        while (!n.next_sibling()) {
            if (depth == 0) return {};
            n = n.parent();
            --depth;
        }
        n = n.next_sibling();
    }
    return {};
}

// A c-tree file is read whole under its lock, up to the bound of every configured file.
std::string read_locked(const LockedFile& f) {
    std::string out;
    read_bounded(f.fd(), out, f.path(), kMaxConfiguredFileSize);
    return out;
}

// Whether `dir` lies inside one of the normalised `folders`: it begins with one, and no step of
// it climbs out again (c-tree clients may take either slash as a separator).
bool inside(std::string_view dir, const std::vector<std::string>& folders) {
    for (size_t i = 0; i <= dir.size();) {
        size_t j = dir.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = dir.size();
        if (dir.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    for (const auto& f : folders)
        if (dir.starts_with(f)) return true;
    return false;
}

}  // namespace

std::string normalise_ctree_folder(std::string_view folder) {
    std::string s(folder);
    s += '/';
    for (char& c : s)
        if (c == '\\') c = '/';
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "//") == 0) {
            out += '/';
            i += 2;
        } else {
            out += s[i++];
        }
    }
    bool only_separators = true;
    for (char c : out) only_separators = only_separators && c == '/';
    if (only_separators) {
        throw ValueError("The environment folder '" + std::string(folder) +
                         "' names no folder: its c-tree sections cannot be told from other tenants'");
    }
    return out;
}

CtreeDocument::CtreeDocument() : doc_(std::make_unique<pugi::xml_document>()) {}
CtreeDocument::CtreeDocument(CtreeDocument&&) noexcept = default;
CtreeDocument& CtreeDocument::operator=(CtreeDocument&&) noexcept = default;
CtreeDocument::~CtreeDocument() = default;

CtreeDocument CtreeDocument::parse(std::string_view text, const std::string& where) {
    CtreeDocument d;
    pugi::xml_parse_result r =
        d.doc_->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
    auto fail = [&](const std::string& what, std::ptrdiff_t offset) {
        throw XmlParseError(what + ": " + line_column(text, offset) + " in '" + where + "'");
    };
    if (!r) fail(r.description(), r.offset);
    size_t elements = 0;
    for (const pugi::xml_node& n : d.doc_->children()) {
        if (n.type() == pugi::node_element) {
            if (++elements > 1) fail("junk after document element", -1);
        } else if (n.type() == pugi::node_cdata ||
                   (n.type() == pugi::node_pcdata && !only_space(n.value()))) {
            fail(elements ? "junk after document element" : "syntax error", -1);
        }
    }
    if (elements == 0) fail("no element found", static_cast<std::ptrdiff_t>(text.size()));
    // The writer and the section copies follow the tree; a document nested without end would
    // take the stack of the thread that edits it.
    if (pugi::xml_node deep = too_deep(*d.doc_, kMaxCtreeXmlDepth))
        fail("elements nested deeper than " + std::to_string(kMaxCtreeXmlDepth) + " levels",
             deep.offset_debug());
    if (auto at = unknown_entity(text)) fail("undefined entity", static_cast<std::ptrdiff_t>(*at));
    return d;
}

std::size_t CtreeDocument::root_elements() const {
    std::size_t n = 0;
    for (const pugi::xml_node& c : root_of(*doc_).children())
        if (c.type() == pugi::node_element) ++n;
    return n;
}

bool CtreeDocument::covers(std::string_view folder) const {
    for (const pugi::xml_node& c : root_of(*doc_).children())
        if (is_instance(c) && belongs(c, folder)) return true;
    return false;
}

std::size_t CtreeDocument::take_sections(const CtreeDocument& from, std::string_view folder) {
    pugi::xml_node root = root_of(*doc_);
    std::size_t taken = 0;
    for (const pugi::xml_node& c : root_of(*from.doc_).children()) {
        if (!is_instance(c) || !belongs(c, folder)) continue;
        // The last element child is looked up again each time: the copy goes before it, so it
        // stays the last, and on a root that had none the first copy becomes it.
        pugi::xml_node last = root.last_child();
        while (last && last.type() != pugi::node_element) last = last.previous_sibling();
        if (last) {
            root.insert_copy_before(c, last);
        } else {
            root.append_copy(c);
        }
        ++taken;
    }
    return taken;
}

std::size_t CtreeDocument::remove_sections(std::string_view folder) {
    pugi::xml_node root = root_of(*doc_);
    std::vector<pugi::xml_node> doomed;
    for (const pugi::xml_node& c : root.children())
        if (is_instance(c) && belongs(c, folder)) doomed.push_back(c);
    for (const pugi::xml_node& c : doomed) root.remove_child(c);
    return doomed.size();
}

std::optional<std::string> CtreeDocument::foreign_dir(std::string_view folder,
                                                      const std::vector<std::string>& allowed) const {
    for (const pugi::xml_node& c : root_of(*doc_).children()) {
        if (!is_instance(c) || !belongs(c, folder)) continue;
        for (const pugi::xml_node& f : c.children("file")) {
            std::string_view dir = f.attribute("dir").value();
            // A file without a folder names nobody's data.
            if (!dir.empty() && !inside(dir, allowed)) return std::string(dir);
        }
    }
    return std::nullopt;
}

std::string CtreeDocument::write() const {
    std::string out(kCtreeXmlHeader);
    out += '\n';
    put_node(out, root_of(*doc_));
    return out;
}

bool add_ctree_config(const std::string& node_file, const std::string& tenant_file, std::string_view folder,
                      double lock_timeout) {
    const std::string dir = normalise_ctree_folder(folder);
    LockedFile node = LockedFile::open(node_file, LockedFile::Mode::read_write, lock_timeout);
    CtreeDocument doc = CtreeDocument::parse(read_locked(node), node_file);
    if (doc.covers(dir)) return true;
    std::string text;
    {
        LockedFile tenant = LockedFile::open(tenant_file, LockedFile::Mode::read, lock_timeout);
        const std::size_t before = doc.root_elements();
        doc.take_sections(CtreeDocument::parse(read_locked(tenant), tenant_file), dir);
        if (doc.root_elements() == before) return false;
        text = doc.write();
    }  // the tenant's file is let go before the node's file is replaced
    remove_leftover_temporaries(node_file);
    node.replace(text);
    return true;
}

bool remove_ctree_config(const std::string& node_file, std::string_view folder, double lock_timeout) {
    const std::string dir = normalise_ctree_folder(folder);
    LockedFile node = LockedFile::open(node_file, LockedFile::Mode::read_write, lock_timeout);
    CtreeDocument doc = CtreeDocument::parse(read_locked(node), node_file);
    const std::size_t before = doc.root_elements();
    doc.remove_sections(dir);
    if (doc.root_elements() == before) return false;
    std::string text = doc.write();
    remove_leftover_temporaries(node_file);
    node.replace(text);
    return true;
}

namespace {

std::vector<std::string> normalised_folders(const std::vector<std::string>& folders) {
    std::vector<std::string> dirs;
    dirs.reserve(folders.size());
    for (const auto& f : folders) dirs.push_back(normalise_ctree_folder(f));
    return dirs;
}

}  // namespace

std::optional<std::string> add_ctree_configs(const std::string& node_file, const std::string& tenant_file,
                                             const std::vector<std::string>& folders, CtreeEdit edit,
                                             double lock_timeout) {
    const std::vector<std::string> dirs = normalised_folders(folders);
    LockedFile node = LockedFile::open(node_file, LockedFile::Mode::read_write, lock_timeout);
    CtreeDocument doc = CtreeDocument::parse(read_locked(node), node_file);
    std::optional<LockedFile> tenant;
    std::optional<CtreeDocument> sections;
    bool changed = false;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        // A folder covered already, or by the sections just taken for an earlier one, needs
        // nothing from the tenant's file.
        if (doc.covers(dirs[i])) continue;
        if (!sections) {
            tenant.emplace(LockedFile::open(tenant_file, LockedFile::Mode::read, lock_timeout));
            sections.emplace(CtreeDocument::parse(read_locked(*tenant), tenant_file));
        }
        // A tenant's section is copied only when it names the tenant's own folders alone: one that
        // also names another's would hand that data over, and a later delete of this tenant
        // would take the other's sections with it.
        if (auto dir = sections->foreign_dir(dirs[i], dirs))
            throw ForeignCtreeSection("A section of '" + tenant_file + "' for '" + folders[i] +
                                      "' names the folder '" + *dir + "', which is not the tenant's");
        if (doc.take_sections(*sections, dirs[i]) == 0) return folders[i];
        changed = true;
    }
    if (!changed) return std::nullopt;
    std::string text = doc.write();  // also in a check: a document that cannot be written fails here
    if (edit == CtreeEdit::check) return std::nullopt;
    tenant.reset();  // the tenant's file is let go before the node's file is replaced
    remove_leftover_temporaries(node_file);
    node.replace(text);
    return std::nullopt;
}

std::size_t remove_ctree_configs(const std::string& node_file, const std::vector<std::string>& folders,
                                 CtreeEdit edit, double lock_timeout) {
    const std::vector<std::string> dirs = normalised_folders(folders);
    LockedFile node = LockedFile::open(node_file, LockedFile::Mode::read_write, lock_timeout);
    CtreeDocument doc = CtreeDocument::parse(read_locked(node), node_file);
    std::size_t removed = 0;
    for (const auto& d : dirs) removed += doc.remove_sections(d);
    if (removed == 0) return 0;
    std::string text = doc.write();
    if (edit == CtreeEdit::check) return removed;
    remove_leftover_temporaries(node_file);
    node.replace(text);
    return removed;
}

}  // namespace korvel
