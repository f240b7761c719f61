#pragma once
// Editing of the node's c-tree client file: copying a tenant's "instance" sections in and
// taking them out again, matched by the folders in the "dir" attributes of their "file"
// elements. Everything else of the document is carried along.
// Owns: nothing between calls. Threads: any; there is no in-process lock.
// Locks: the node's file, then (add only) the tenant's file, both exclusive with a time-out;
// released in reverse order. The node's file stays locked from its read to its replacement.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"

namespace pugi {
class xml_document;
}

namespace korvel {

/// A c-tree client file that is not well-formed XML (or not UTF-8 where it must be).
KORVEL_ERROR_KIND(XmlParseError);

/// A tenant's section that would be copied for one of its folders and names, in another "dir", a
/// folder that is not among the tenant's own (another tenant's data, or one shared by all).
KORVEL_ERROR_KIND(ForeignCtreeSection);

/// The first line of every rewritten file, followed by one line break. Its spelling is part of
/// what c-tree clients read.
inline constexpr std::string_view kCtreeXmlHeader = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

/// The deepest nesting of elements that a c-tree document may have; deeper ones are refused
/// as XmlParseError. Real files nest a handful of levels.
inline constexpr std::size_t kMaxCtreeXmlDepth = 256;

/// The environment folder in the form that "dir" attributes are compared with: "/" appended,
/// every backslash turned into "/", then every "//" turned into "/" in one pass from the left.
/// Throws ValueError for a folder that is empty or only separators: its form ("/") would match
/// the sections of every tenant.
std::string normalise_ctree_folder(std::string_view folder);

/// One parsed c-tree client document. Comments, processing instructions and the declaration are
/// dropped when reading; text, CDATA and the whitespace between elements are kept.
class CtreeDocument {
  public:
    /// Parses `text`; `where` names the file in error messages. Throws XmlParseError, also for
    /// elements nested deeper than kMaxCtreeXmlDepth.
    static CtreeDocument parse(std::string_view text, const std::string& where);

    CtreeDocument(CtreeDocument&&) noexcept;
    CtreeDocument& operator=(CtreeDocument&&) noexcept;
    ~CtreeDocument();

    /// The number of element children of the root.
    std::size_t root_elements() const;
    /// Whether an "instance" child of the root belongs to `folder` (normalised).
    bool covers(std::string_view folder) const;
    /// Copies every "instance" child of `from`'s root that belongs to `folder`, in document
    /// order, to just before this root's last element child (as the only one on a root without
    /// element children). Returns how many were copied.
    std::size_t take_sections(const CtreeDocument& from, std::string_view folder);
    /// Among the "instance" children of the root that belong to `folder`, the first "dir" that
    /// lies inside none of `allowed` (normalised folders; a "dir" with a ".." step lies inside
    /// none; a missing or empty "dir" names no folder and is passed over), or none.
    std::optional<std::string> foreign_dir(std::string_view folder,
                                           const std::vector<std::string>& allowed) const;
    /// Removes every "instance" child of the root that belongs to `folder`; returns how many.
    std::size_t remove_sections(std::string_view folder);

    /// The written form: the header line, a line break, then the root element with its whole
    /// subtree; characters beyond ASCII in text and attribute values as numeric character
    /// references; elements without content as "<name />"; no line break after the root.
    /// Throws XmlParseError when the document holds bytes that are not UTF-8.
    std::string write() const;

  private:
    CtreeDocument();
    std::unique_ptr<pugi::xml_document> doc_;
};

/// Copies the sections of `folder` from the tenant's c-tree file into the node's c-tree file.
/// True when the node's file holds them afterwards (already there: then neither written nor is
/// the tenant's file opened; or added now, the file replaced whole); false when the tenant's file
/// has none for the folder (nothing written). Throws LockError when a lock is not had within
/// `lock_timeout` seconds, OSError when a file cannot be opened, read or replaced (an empty
/// `node_file`, no file configured, included), XmlParseError, ValueError for an unusable folder.
/// On every failure the node's file is unchanged.
bool add_ctree_config(const std::string& node_file, const std::string& tenant_file, std::string_view folder,
                      double lock_timeout = kDefaultLockTimeout);

/// Removes the sections of `folder` from the node's c-tree file. True when some were removed and
/// the file replaced whole; false when it held none (nothing written). Throws as add does.
bool remove_ctree_config(const std::string& node_file, std::string_view folder,
                         double lock_timeout = kDefaultLockTimeout);

/// Whether an edit of several folders replaces the node's file or only finds out what it would do.
enum class CtreeEdit {
    write,  ///< the node's file is replaced when its sections change
    check,  ///< everything is locked, read, parsed and decided as for `write`; nothing is written
};

/// Adds the sections of every folder of `folders`, in their order, as `add_ctree_config` does
/// for one, within one lock of the node's file and with at most one replacement of it: either
/// the node's file holds the sections of every folder afterwards, or nothing is written. The
/// tenant's file is opened only when a folder is not covered yet. Returns the first folder (as
/// given) for which neither file holds sections, or none. Throws as `add_ctree_config` does, and
/// ForeignCtreeSection when a section it would copy names a "dir" outside all of `folders`
/// (nothing written).
std::optional<std::string> add_ctree_configs(const std::string& node_file, const std::string& tenant_file,
                                             const std::vector<std::string>& folders,
                                             CtreeEdit edit = CtreeEdit::write,
                                             double lock_timeout = kDefaultLockTimeout);

/// Removes the sections of every folder of `folders` within one lock of the node's file and
/// with at most one replacement of it. Returns how many sections were (or, with
/// `CtreeEdit::check`, would be) removed; 0 writes nothing. Throws as `remove_ctree_config` does.
std::size_t remove_ctree_configs(const std::string& node_file, const std::vector<std::string>& folders,
                                 CtreeEdit edit = CtreeEdit::write,
                                 double lock_timeout = kDefaultLockTimeout);

}  // namespace korvel
