/*
 * Tests the editing of a node's c-tree XML file. add_ctree_config(s) copies a tenant file's
 * instance sections for the given folders into the node file, and remove_ctree_config(s) takes
 * them out again. The folders are normalised by normalise_ctree_folder, and a section matches when
 * a direct file child has a dir that begins with the folder, as CtreeDocument::covers decides. The
 * tests pin the exact bytes written, and use the inode to show whether the file was replaced or
 * left alone. They also cover check mode, refusal of sections naming other tenants' folders,
 * ASCII-only output, the depth limit, lock time-outs and concurrent edits.
 */
#include "libctreexml/ctree_xml.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using korvel::testing::slurp;
using korvel::testing::TempDir;

// Every written file begins with this declaration, whatever declaration the source file had.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";

// The inode tells whether an edit replaced the file or left it alone. The mode holds only the
// permission bits, masked with 07777.
struct Stat {
    ino_t ino;
    mode_t mode;
};
Stat stat_of(const std::string& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    // EXPECT_EQ records a failure but does not return, so a failed stat yields the zeroed fields.
    return {s.st_ino, static_cast<mode_t>(s.st_mode & 07777)};
}

// A tenant's file with two sections of /srv/t1 around one of /srv/t10; the second matches by its
// second "file" only, after one without "dir".
const std::string kTenantT1 =
    "<?xml version=\"1.0\"?>\n"
    "<CTreeTenant>\n"
    "  <instance name=\"t1-1\"><file dir=\"/srv/t1/x\" /><file dir=\"/srv/t1/y\" /></instance>\n"
    "  <instance name=\"t10\"><file dir=\"/srv/t10/x\" /></instance>\n"
    "  <instance name=\"t1-2\"><file /><file dir=\"/srv/t1/z\" /></instance>\n"
    "</CTreeTenant>\n";

// The two /srv/t1 sections expected to be copied, in this order. The t10 section is not among them
// because the normalised folder /srv/t1/ ends with a slash.
const std::string kT1First =
    "<instance name=\"t1-1\"><file dir=\"/srv/t1/x\" /><file dir=\"/srv/t1/y\" /></instance>";
const std::string kT1Second = "<instance name=\"t1-2\"><file /><file dir=\"/srv/t1/z\" /></instance>";

// A node's file with other children of the root, text, a comment and a declaration of its own.
const std::string kNodeHead =
    "<CTreeClient version=\"2\">\n"
    "  <settings timeout=\"30\" name=\"a &amp; b &lt;c&gt; &quot;d&quot;\">keep  this &amp; that\t"
    "<![CDATA[raw <text>]]></settings>\n"
    "  <instance name=\"a\"><file dir=\"/srv/a/data\" mode=\"r\" /><cache size=\"5\">x</cache></instance>\n"
    "  ";
// kNodeHead and kNodeTail let the expected output be spliced together. The comment before <last />
// is dropped on write, but the space after it stays, which is the " " in each expected string.
const std::string kNodeTail = "<last />\n</CTreeClient>";
const std::string kNode = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- node file -->\n" + kNodeHead +
                          "<!-- old --> " + kNodeTail + "\n<!-- trailer -->\n";

// Backslashes become slashes and a trailing slash is added. A leading pair of backslashes becomes
// one slash, and a run of three slashes becomes two.
TEST(CtreeFolder, Normalisation) {
    struct Case {
        const char* folder;
        const char* normalised;
    } cases[] = {
        {"D:\\data\\t1", "D:/data/t1/"},
        {"/srv/t1/", "/srv/t1/"},           // no second slash
        {"\\\\srv\\share", "/srv/share/"},  // a network share begins with one slash
        {"/srv///t1", "/srv//t1/"},         // three in a row become two
        {"/srv/t\xc3\xa8", "/srv/t\xc3\xa8/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(normalise_ctree_folder(c.folder), c.normalised);
    }
    // These would match every tenant's sections.
    for (const char* bad : {"", "/", "\\", "//"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(normalise_ctree_folder(bad), ValueError);
    }
}

TEST(CtreeFolder, AnInstanceBelongsByTheBeginningOfADirAsWritten) {
    struct Case {
        const char* instance;
        bool belongs;
    } cases[] = {
        {"<instance><file dir=\"D:/data/t1/files\" /></instance>", true},
        {"<instance><file dir=\"D:/data/t10/files\" /></instance>", false},
        {"<instance><file dir=\"D:\\data\\t1\\files\" /></instance>", false},
        {"<instance><file /><other dir=\"D:/data/t1/\" /></instance>", false},  // only "file" counts
        {"<instance><x><file dir=\"D:/data/t1/\" /></x></instance>", false},    // direct children only
        {"<instance><file dir=\"C:/x\" /><file dir=\"D:/data/t1/\" /></instance>", true},
        {"<other><file dir=\"D:/data/t1/\" /></other>", false},
    };
    // Normalises to "D:/data/t1/", so "D:/data/t10/files" does not begin with it, while a dir
    // written with backslashes is not normalised before the comparison.
    const std::string folder = normalise_ctree_folder("D:\\data\\t1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        // Each case is wrapped in a root <r>, so the instance is a direct child of the root. The
        // second argument is the name used in error messages.
        auto doc = CtreeDocument::parse(std::string("<r>") + c.instance + "</r>", "test");
        EXPECT_EQ(doc.covers(folder), c.belongs);
    }
}

TEST(CtreeAdd, IntoAPopulatedDocumentBeforeTheLastChildKeepingEverythingElse) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);

    // True means sections for the folder were added.
    EXPECT_TRUE(add_ctree_config(node, tenant, "/srv/t1"));
    // Both matching sections in their order just before the last child, the other one not; the
    // root's other children, attributes and text byte for byte; comments and declaration gone.
    EXPECT_EQ(slurp(node), kHeader + kNodeHead + " " + kT1First + kT1Second + kNodeTail);
    // The tenant's file is only read, never rewritten.
    EXPECT_EQ(slurp(tenant), kTenantT1);
}

TEST(CtreeAdd, IntoARootWithoutChildren) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", "<CTreeClient/>");
    std::string tenant = dir.write("t1.xml", kTenantT1);

    // "/srv/t1/" and "/srv/t1" normalise to the same folder.
    EXPECT_TRUE(add_ctree_config(node, tenant, "/srv/t1/"));
    // The first becomes the only child; the second goes before it.
    EXPECT_EQ(slurp(node), kHeader + "<CTreeClient>" + kT1Second + kT1First + "</CTreeClient>");
}

TEST(CtreeAdd, AFolderAlreadyCoveredIsNotWrittenNorIsTheTenantFileOpened) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);
    // The second add returns true without writing anything. The same inode shows the file was not
    // replaced, and the missing tenant file shows it was never opened.
    ASSERT_TRUE(add_ctree_config(node, tenant, "/srv/t1"));
    const std::string once = slurp(node);
    const ino_t ino = stat_of(node).ino;

    EXPECT_TRUE(add_ctree_config(node, dir.file("missing.xml"), "/srv/t1"));
    EXPECT_EQ(slurp(node), once);
    EXPECT_EQ(stat_of(node).ino, ino);
}

TEST(CtreeAdd, ATenantFileWithoutSectionsForTheFolderChangesNothing) {
    struct Case {
        const char* name;
        std::string tenant;
    } cases[] = {
        {"no instance children", "<CTreeTenant>\n  <settings />\n  text\n</CTreeTenant>"},
        {"empty root", "<CTreeTenant />"},
        {"instances of other folders", kTenantT1},
        {"nested instance", "<r><group><instance><file dir=\"/srv/t2/x\" /></instance></group></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string node = dir.write("ctree.xml", kNode);
        std::string tenant = dir.write("t.xml", c.tenant);
        const ino_t ino = stat_of(node).ino;
        // False when the tenant has no section for the folder; the node file keeps both its bytes
        // and its inode.
        EXPECT_FALSE(add_ctree_config(node, tenant, "/srv/t2"));
        EXPECT_EQ(slurp(node), kNode);
        EXPECT_EQ(stat_of(node).ino, ino);
    }
}

TEST(CtreeRemove, TakesOutEveryInstanceOfTheFolderOnly) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);
    std::string t10 = dir.write("t10.xml", kTenantT1);
    ASSERT_TRUE(add_ctree_config(node, tenant, "/srv/t1"));
    ASSERT_TRUE(add_ctree_config(node, t10, "/srv/t10"));
    ::chmod(node.c_str(), 0640);

    // Only dirs beginning with /srv/t1/ go, so the /srv/t10 section stays.
    EXPECT_TRUE(remove_ctree_config(node, "/srv/t1"));
    EXPECT_EQ(slurp(node), kHeader + kNodeHead + " " +
                               "<instance name=\"t10\"><file dir=\"/srv/t10/x\" /></instance>" + kNodeTail);
    EXPECT_EQ(stat_of(node).mode, 0640u);

    // Nothing left of the folder: false, and the file is neither changed nor replaced.
    const std::string after = slurp(node);
    const ino_t ino = stat_of(node).ino;
    // Nothing of the folder is left, so the call returns false and does not write.
    EXPECT_FALSE(remove_ctree_config(node, "/srv/t1"));
    EXPECT_EQ(slurp(node), after);
    EXPECT_EQ(stat_of(node).ino, ino);

    // A file in the written form comes out of a round trip unchanged.
    EXPECT_TRUE(remove_ctree_config(node, "/srv/t10"));
    // What remains equals the written form of the original, with no sections added.
    EXPECT_EQ(slurp(node), kHeader + kNodeHead + " " + kNodeTail);
}

TEST(CtreeRemove, ThenAddReplacesTheSectionsOfATenantAlreadyThere) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string old_sections = dir.write("old.xml", kTenantT1);
    std::string new_sections =
        dir.write("new.xml", "<r><instance name=\"t1-new\"><file dir=\"/srv/t1/n\" /></instance></r>");
    ASSERT_TRUE(add_ctree_config(node, old_sections, "/srv/t1"));

    EXPECT_TRUE(remove_ctree_config(node, "/srv/t1"));
    // Removing first and then adding is how a tenant's sections are replaced; an add alone would
    // find the folder already covered.
    EXPECT_TRUE(add_ctree_config(node, new_sections, "/srv/t1"));
    EXPECT_EQ(slurp(node), kHeader + kNodeHead + " " +
                               "<instance name=\"t1-new\"><file dir=\"/srv/t1/n\" /></instance>" + kNodeTail);
}

TEST(CtreeSeveralFolders, AddedInOneWriteOrNotAtAll) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);
    const std::string t10 = "<instance name=\"t10\"><file dir=\"/srv/t10/x\" /></instance>";
    const ino_t ino = stat_of(node).ino;

    // One folder without sections: nothing of the others is written either.
    EXPECT_EQ(add_ctree_configs(node, tenant, {"/srv/t1", "/srv/t2", "/srv/t10"}), "/srv/t2");
    EXPECT_EQ(slurp(node), kNode);
    EXPECT_EQ(stat_of(node).ino, ino);

    // A check decides as the edit would and writes nothing.
    EXPECT_EQ(add_ctree_configs(node, tenant, {"/srv/t1", "/srv/t2"}, CtreeEdit::check), "/srv/t2");
    EXPECT_EQ(add_ctree_configs(node, tenant, {"/srv/t1", "/srv/t10"}, CtreeEdit::check), std::nullopt);
    EXPECT_EQ(slurp(node), kNode);
    EXPECT_EQ(stat_of(node).ino, ino);

    // "/srv/t1" and "/srv/t1/" are one folder, so its sections appear only once. Success returns
    // nullopt.
    EXPECT_EQ(add_ctree_configs(node, tenant, {"/srv/t1", "/srv/t10", "/srv/t1/"}), std::nullopt);
    const std::string both = kHeader + kNodeHead + " " + kT1First + kT1Second + t10 + kNodeTail;
    EXPECT_EQ(slurp(node), both);
    // Covered already: the tenant's file is not needed.
    EXPECT_EQ(add_ctree_configs(node, dir.file("missing.xml"), {"/srv/t10", "/srv/t1"}), std::nullopt);
    EXPECT_EQ(slurp(node), both);
}

// A section for one folder that also names a folder outside those being added is not copied, and
// nothing is written: it would hand over another tenant's data.
TEST(CtreeSeveralFolders, ASectionNamingAnotherFolderIsRefusedAndNothingWritten) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    const std::vector<std::string> sections = {
        "<instance><file dir=\"/srv/t1/x\" /><file dir=\"/srv/t2/x\" /></instance>",
        "<instance><file dir=\"/srv/t1/../t2/x\" /></instance>",
        "<instance><file dir=\"/srv/t1/..\\t2\" /></instance>",
    };
    // Each section also reaches /srv/t2, either directly or by way of ".." with a slash or a
    // backslash. Both check and write mode throw, and the node file keeps its bytes.
    for (const std::string& section : sections) {
        SCOPED_TRACE(section);
        std::string tenant = dir.write("t1.xml", "<r>" + section + "</r>");
        for (CtreeEdit edit : {CtreeEdit::check, CtreeEdit::write})
            EXPECT_THROW(add_ctree_configs(node, tenant, {"/srv/t1"}, edit), ForeignCtreeSection);
        EXPECT_EQ(slurp(node), kNode);
    }
    // Both folders being the tenant's, the same section is its own.
    dir.write("t1.xml", "<r>" + sections[0] + "</r>");
    // With /srv/t2 in the list as well, the first section belongs to the tenant and is added.
    EXPECT_EQ(add_ctree_configs(node, dir.file("t1.xml"), {"/srv/t1", "/srv/t2"}), std::nullopt);
}

TEST(CtreeSeveralFolders, RemovedInOneWrite) {
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);
    ASSERT_EQ(add_ctree_configs(node, tenant, {"/srv/t1", "/srv/t10"}), std::nullopt);
    const std::string added = slurp(node);

    // The count is of sections, not folders: two for /srv/t1, one for /srv/t10 and none for
    // /srv/t2 make 3. check mode counts without writing.
    EXPECT_EQ(remove_ctree_configs(node, {"/srv/t1", "/srv/t10", "/srv/t2"}, CtreeEdit::check), 3u);
    EXPECT_EQ(slurp(node), added);
    EXPECT_EQ(remove_ctree_configs(node, {"/srv/t1", "/srv/t10", "/srv/t2"}), 3u);
    EXPECT_EQ(slurp(node), kHeader + kNodeHead + " " + kNodeTail);

    const ino_t ino = stat_of(node).ino;
    // A count of 0 means nothing was written, so the inode stays the same.
    EXPECT_EQ(remove_ctree_configs(node, {"/srv/t1", "/srv/t2"}), 0u);
    EXPECT_EQ(stat_of(node).ino, ino);
    // One bad folder fails the whole call before anything is edited.
    EXPECT_THROW(remove_ctree_configs(node, {"/srv/t1", ""}), ValueError);
    // A missing node file is an OSError even in check mode.
    EXPECT_THROW(add_ctree_configs(dir.file("missing.xml"), tenant, {"/srv/t1"}, CtreeEdit::check), OSError);
}

TEST(CtreeWrite, CharactersBeyondAsciiBecomeNumericReferences) {
    TempDir dir;
    // UTF-8 in attributes, text and CDATA (a character beyond the first plane included), and a
    // tenant's file in ISO-8859-1 named by its own declaration.
    std::string node = dir.write(
        "ctree.xml",
        "<r city=\"Z\xc3\xbcrich\">caf\xc3\xa9 \xf0\x9f\x98\x80<![CDATA[a\xc3\xa9\xc3\xa9<b]]><z /></r>");
    std::string tenant = dir.write("t.xml",
                                   "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                   "<r><instance n=\"\xe8\"><file dir=\"/srv/t\xe8/x\" /></instance></r>");

    // The folder given in UTF-8 matches the dir read from the ISO-8859-1 file, so the tenant file
    // is decoded by its declaration before the comparison.
    EXPECT_TRUE(add_ctree_config(node, tenant, "/srv/t\xc3\xa8"));
    const std::string written = slurp(node);
    // Characters beyond ASCII inside CDATA cannot be written as references there, so the CDATA is
    // split around them: "a", then two references, then "<b".
    EXPECT_EQ(written,
              kHeader +
                  "<r city=\"Z&#252;rich\">caf&#233; &#128512;<![CDATA[a]]>&#233;&#233;<![CDATA[<b]]>"
                  "<instance n=\"&#232;\"><file dir=\"/srv/t&#232;/x\" /></instance><z /></r>");
    // Every byte of the written file is ASCII.
    for (char c : written) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);

    // The references read back as the same characters.
    EXPECT_TRUE(remove_ctree_config(node, "/srv/t\xc3\xa8"));
    // Re-read with its references and written again, the root comes out unchanged.
    EXPECT_EQ(
        slurp(node),
        kHeader +
            "<r city=\"Z&#252;rich\">caf&#233; &#128512;<![CDATA[a]]>&#233;&#233;<![CDATA[<b]]><z /></r>");
}

TEST(CtreeWrite, AttributeWhitespaceAndMarkupRoundTrip) {
    // Tab, newline and carriage return in attributes stay numeric references, so reading the file
    // back does not turn them into spaces. A single-quoted attribute is rewritten in double
    // quotes, with the quote inside it escaped as &quot;.
    auto doc = CtreeDocument::parse("<r a=\"x&#10;y&#9;z&#13;\" b='q\"&apos;'>1 &gt; 0 &#13;</r>", "test");
    EXPECT_EQ(doc.write(), kHeader + "<r a=\"x&#10;y&#9;z&#13;\" b=\"q&quot;'\">1 &gt; 0 &#13;</r>");
}

// `levels` elements, each inside the one before.
std::string nested(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "<d>";
    for (std::size_t i = 0; i < levels; ++i) out += "</d>";
    return out;
}

// Every bad input throws XmlParseError and leaves the node file's bytes as they were. When the
// tenant file is the good one, removal is tried as well.
TEST(CtreeErrors, BadDocumentsFailAndChangeNothing) {
    struct Case {
        const char* name;
        std::string node;
        std::string tenant;
    } cases[] = {
        {"node not well formed", "<r><instance></r>", kTenantT1},
        {"tenant not well formed", "<r><z /></r>", "<r><instance><file dir=\"/srv/t1/\"></instance></r>"},
        {"node empty", "", kTenantT1},
        {"two roots", "<r /><s />", kTenantT1},
        {"text after the root", "<r /> junk", kTenantT1},
        {"text before the root", "junk <r />", kTenantT1},
        {"undefined entity", "<r>&nbsp;</r>", kTenantT1},
        {"a reference to NUL in an attribute", "<r a=\"x&#x0;y\" />", kTenantT1},
        {"a reference to NUL in text", "<r>x&#0;y</r>", kTenantT1},
        {"a reference to a control character", "<r>&#x1;</r>", kTenantT1},
        {"tenant not UTF-8", "<r><z /></r>",
         "<r><instance n=\"\xe8\"><file dir=\"/srv/t1/\" /></instance></r>"},
        {"node nested 60,000 deep", nested(60000), kTenantT1},
        {"tenant nested 60,000 deep", "<r><z /></r>",
         "<r><instance><file dir=\"/srv/t1/\" />" + nested(60000) + "</instance></r>"},
        {"node one level too deep", nested(kMaxCtreeXmlDepth + 1), kTenantT1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string node = dir.write("ctree.xml", c.node);
        std::string tenant = dir.write("t.xml", c.tenant);
        EXPECT_THROW(add_ctree_config(node, tenant, "/srv/t1"), XmlParseError);
        EXPECT_EQ(slurp(node), c.node);
        if (c.tenant == kTenantT1) {
            EXPECT_THROW(remove_ctree_config(node, "/srv/t1"), XmlParseError);
            EXPECT_EQ(slurp(node), c.node);
        }
    }

    TempDir dir;
    std::string tenant = dir.write("t.xml", kTenantT1);
    // No file configured, or the file missing.
    EXPECT_THROW(add_ctree_config("", tenant, "/srv/t1"), OSError);
    EXPECT_THROW(remove_ctree_config(dir.file("missing.xml"), "/srv/t1"), OSError);
    // The node file was readable but the tenant file was missing, and the node file is still
    // unchanged afterwards.
    EXPECT_THROW(add_ctree_config(dir.write("n.xml", "<r />"), dir.file("missing.xml"), "/srv/t1"), OSError);
    EXPECT_EQ(slurp(dir.file("n.xml")), "<r />");
    // The deepest nesting allowed still reads and writes back as it was.
    const std::string deepest = nested(kMaxCtreeXmlDepth);
    std::string written = kHeader;
    for (std::size_t i = 1; i < kMaxCtreeXmlDepth; ++i) written += "<d>";
    written += "<d />";
    for (std::size_t i = 1; i < kMaxCtreeXmlDepth; ++i) written += "</d>";
    EXPECT_EQ(CtreeDocument::parse(deepest, "deep.xml").write(), written);
    try {
        // The error points at the first element too deep: the last "d" here.
        CtreeDocument::parse("<r>\n" + nested(kMaxCtreeXmlDepth) + "</r>", "/etc/deep.xml");
        ADD_FAILURE();
    } catch (const XmlParseError& e) {
        EXPECT_EQ(std::string(e.what()), "elements nested deeper than " + std::to_string(kMaxCtreeXmlDepth) +
                                             " levels: line 2, column " +
                                             std::to_string(3 * (kMaxCtreeXmlDepth - 1) + 1) +
                                             " in '/etc/deep.xml'");
    }
    try {
        CtreeDocument::parse("<r>\n  <a></b>\n</r>", "/etc/c.xml");
        ADD_FAILURE();
    } catch (const XmlParseError& e) {
        // Parser messages carry the line, the column and the name passed to parse.
        EXPECT_EQ(std::string(e.what()), "Start-end tags mismatch: line 2, column 7 in '/etc/c.xml'");
    }
}

// Holds an exclusive lock on a file from another process until destroyed.
class ForeignLock {
  public:
    // Forks a child that opens the file read-only, takes an exclusive flock and reports 'y' or 'n'
    // through the ready pipe. The child then blocks on the release pipe until the parent closes
    // its end, and exits. The parent waits up to five seconds; if no answer comes, held() reads
    // false.
    explicit ForeignLock(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(path.c_str(), O_RDONLY);
            char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);  // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd p{ready[0], POLLIN, 0};
        char ok = 'n';
        if (::poll(&p, 1, 5000) == 1) (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        held_ = ok == 'y';
    }
    // Closing the release end ends the child's read, and waitpid reaps the child once its exit has
    // dropped the lock.
    ~ForeignLock() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST(CtreeLock, ALockHeldElsewherePastTheTimeOutFailsAndChangesNothing) {
    using Clock = std::chrono::steady_clock;
    TempDir dir;
    std::string node = dir.write("ctree.xml", kNode);
    std::string tenant = dir.write("t1.xml", kTenantT1);
    {
        ForeignLock other(node);
        ASSERT_TRUE(other.held());
        auto t0 = Clock::now();
        // With a 0.2 second time-out, the add throws LockError, and only after it has waited at
        // least 200 ms.
        EXPECT_THROW(add_ctree_config(node, tenant, "/srv/t1", 0.2), LockError);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
        EXPECT_THROW(remove_ctree_config(node, "/srv/a", 0.2), LockError);
    }
    {
        // The tenant's file locked by another process: the node's file is let go unchanged.
        ForeignLock other(tenant);
        ASSERT_TRUE(other.held());
        EXPECT_THROW(add_ctree_config(node, tenant, "/srv/t1", 0.2), LockError);
        // Locking the node with a zero time-out succeeds, which shows the failed add released the
        // node file's lock.
        LockedFile::open(node, LockedFile::Mode::read, 0);  // not left locked
    }
    {
        // An open file of this very process excludes as well.
        LockedFile held = LockedFile::open(node, LockedFile::Mode::read, 0);
        EXPECT_THROW(remove_ctree_config(node, "/srv/a", 0.2), LockError);
    }
    // None of the failed attempts changed the file.
    EXPECT_EQ(slurp(node), kNode);
    EXPECT_TRUE(remove_ctree_config(node, "/srv/a", 0.2));  // free again
}

// Six threads each add and remove their own folder five times and then add it once more. Each edit
// replaces the file, so any update lost to a stale lock would leave a folder missing at the end.
TEST(CtreeLock, ConcurrentEditsOfOneFileLoseNothing) {
    // Every edit replaces the file; a waiter that locked the old file must notice and edit the
    // new one, or one tenant's sections would be lost.
    TempDir dir;
    std::string node = dir.write("ctree.xml", "<r>\n<z />\n</r>");
    constexpr int kTenants = 6;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTenants; ++i) {
        std::string folder = "/srv/c" + std::to_string(i);
        std::string tenant = dir.write("t" + std::to_string(i) + ".xml",
                                       "<r><instance><file dir=\"" + folder + "/x\" /></instance></r>");
        threads.emplace_back([=] {
            for (int round = 0; round < 5; ++round) {
                // A 10 second time-out gives ample room for the other threads' edits to finish.
                EXPECT_TRUE(add_ctree_config(node, tenant, folder, 10));
                EXPECT_TRUE(remove_ctree_config(node, folder, 10));
            }
            EXPECT_TRUE(add_ctree_config(node, tenant, folder, 10));
        });
    }
    for (auto& t : threads) t.join();
    auto doc = CtreeDocument::parse(slurp(node), node);
    // One element per tenant plus the original <z />, so 7.
    EXPECT_EQ(doc.root_elements(), kTenants + 1u);
    for (int i = 0; i < kTenants; ++i) EXPECT_TRUE(doc.covers("/srv/c" + std::to_string(i) + "/"));
}

}  // namespace
}  // namespace korvel
