#include "libstorage/queue_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libstorage/storage_messages.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

/// The text is not one that the scanner reads (not JSON, or a shape it leaves to the full
/// parser): the whole document is parsed instead, which also gives the proper error.
struct ScanFailure {};

/// The members of a batch that the queue logic reads.
constexpr std::string_view kSummaryKeys[] = {"uuid",     "status",    "progress", "session",
                                             "end_time", "node_uuid", "node_life"};
constexpr std::string_view kSessionKeys[] = {"ses"};
constexpr std::string_view kSesKeys[] = {"tenantid", "userid", "azieid"};

template <size_t N>
int index_of(const std::string_view (&keys)[N], std::string_view key) {
    for (size_t i = 0; i < N; ++i)
        if (keys[i] == key) return static_cast<int>(i);
    return -1;
}

/// Validates JSON text and tells whether it is exactly what the writer (to_json with `indent`)
/// gives for the value it holds, at the nesting level it is found. An object that repeats a
/// member is not: readers keep the last copy, and so must what is written back.
class Scanner {
  public:
    Scanner(const char* begin, const char* end, std::optional<int> indent)
        : p_(begin), end_(end), indent_(indent) {}

    const char* pos() const { return p_; }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool at_end() const { return p_ >= end_; }
    std::ptrdiff_t left() const { return end_ - p_; }
    void expect(char c) {
        if (!at(c)) throw ScanFailure{};
        ++p_;
    }
    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    std::string_view ws() {
        const char* s = p_;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        return {s, static_cast<size_t>(p_ - s)};
    }

    bool canonical = true;
    /// Off for a reader that looks at a text already scanned and keeps no verdict of its own.
    bool track_keys = true;

    void value(int level) {
        if (p_ >= end_) throw ScanFailure{};
        switch (*p_) {
            case '{':
                object(level, [](std::string_view, const char*, const char*) {});
                return;
            case '[':
                array(level);
                return;
            case '"':
                string();
                return;
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            default:
                number();
                return;
        }
    }

    /// An object at `level`; `sink(raw key, value begin, value end)` for each member.
    template <class Sink>
    void object(int level, Sink&& sink) {
        enter(level);
        expect('{');
        std::string_view w = ws();
        if (at('}')) {
            if (!w.empty()) canonical = false;
            ++p_;
            return;
        }
        const size_t first_key = keys_.size();
        bool first = true;
        for (;;) {
            item_space(w, level, first);
            if (!at('"')) throw ScanFailure{};
            const char* kb = p_ + 1;
            string();
            std::string_view key(kb, static_cast<size_t>(p_ - 1 - kb));
            if (track_keys) keys_.push_back(key);
            // The writer's ": " is by far the usual case; anything else is looked at closely.
            if (end_ - p_ >= 3 && p_[0] == ':' && p_[1] == ' ' && !is_space(p_[2])) {
                p_ += 2;
            } else {
                if (!ws().empty()) canonical = false;
                expect(':');
                if (ws() != " ") canonical = false;
            }
            const char* vb = p_;
            value(level + 1);
            sink(key, vb, p_);
            if (!indent_ && end_ - p_ >= 3 && p_[0] == ',' && p_[1] == ' ' && !is_space(p_[2])) {
                p_ += 2;
                w = " ";
                first = false;
                continue;
            }
            w = ws();
            if (at(',')) {
                if (!w.empty()) canonical = false;
                ++p_;
                w = ws();
                first = false;
                continue;
            }
            expect('}');
            close_space(w, level);
            if (track_keys) {
                if (canonical && repeats_a_key(first_key)) canonical = false;
                keys_.resize(first_key);
            }
            return;
        }
    }

    void array(int level) {
        enter(level);
        expect('[');
        std::string_view w = ws();
        if (at(']')) {
            if (!w.empty()) canonical = false;
            ++p_;
            return;
        }
        bool first = true;
        for (;;) {
            item_space(w, level, first);
            value(level + 1);
            w = ws();
            if (at(',')) {
                if (!w.empty()) canonical = false;
                ++p_;
                w = ws();
                first = false;
                continue;
            }
            expect(']');
            close_space(w, level);
            return;
        }
    }

    [[gnu::always_inline]] inline void string() {
        expect('"');
        for (;;) {
            skip_plain();
            while (p_ < end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
                ++p_;
            }
            if (p_ >= end_) throw ScanFailure{};
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                escape();
                continue;
            }
            if (c < 0x20) throw ScanFailure{};
            // DEL and non-ASCII are valid JSON, but the writer escapes them.
            canonical = false;
            ++p_;
        }
    }

  private:
    /// The text comes from any node: nesting is bounded as the JSON reader bounds it, so that a
    /// deep file cannot exhaust the stack. Deeper text is left to that reader, which refuses it.
    static void enter(int level) {
        if (level >= kMaxJsonDepth) throw ScanFailure{};
    }

    /// Skips the run of printable ASCII other than '"' and '\\' that starts here, many bytes
    /// at a time; the byte after it (if any) is left for the caller.
    void skip_plain() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
        while (end_ - p_ >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // Signed bytes: below 0x20 are the controls and every byte of 0x80 and above.
            __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)));
            if (int mask = _mm_movemask_epi8(special)) {
                p_ += __builtin_ctz(static_cast<unsigned>(mask));
                return;
            }
            p_ += 16;
        }
#endif
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        while (end_ - p_ >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p_, 8);
            std::uint64_t special = (x & highs) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')) |
                                    has_zero(x ^ (ones * 0x7F)) | ((x - ones * 0x20) & ~x & highs);
            if (special) return;
            p_ += 8;
        }
    }

    /// Whether the keys of the object being closed (from `first_key` on) hold one twice. In the
    /// writer's form a text has one spelling only, so equal values are equal spellings.
    bool repeats_a_key(size_t first_key) {
        const auto b = keys_.begin() + static_cast<std::ptrdiff_t>(first_key);
        const auto e = keys_.end();
        if (e - b < 2) return false;
        if (e - b <= 8) {
            for (auto i = b; i != e; ++i)
                for (auto j = i + 1; j != e; ++j)
                    if (*i == *j) return true;
            return false;
        }
        // The keys are dropped once the object is closed: their order is free to change.
        std::sort(b, e);
        return std::adjacent_find(b, e) != e;
    }

    bool newline_at(std::string_view w, int level) const {
        if (w.size() != 1 + static_cast<size_t>(*indent_ * level) || w[0] != '\n') return false;
        return w.find_first_not_of(' ', 1) == std::string_view::npos;
    }
    void item_space(std::string_view w, int level, bool first) {
        if (indent_ ? !newline_at(w, level + 1) : w != (first ? "" : " ")) canonical = false;
    }
    void close_space(std::string_view w, int level) {
        if (indent_ ? !newline_at(w, level) : !w.empty()) canonical = false;
    }

    void literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            throw ScanFailure{};
        p_ += word.size();
    }

    void digits() {
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') throw ScanFailure{};
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }

    void number() {
        const char* s = p_;
        if (at('-')) ++p_;
        if (at('0'))
            ++p_;
        else
            digits();
        bool real = false;
        if (at('.')) {
            ++p_;
            digits();
            real = true;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            digits();
            real = true;
        }
        std::string_view tok(s, static_cast<size_t>(p_ - s));
        if (!real) {
            // An integer is read as a 64-bit one, signed or not, and written back as read;
            // beyond that range it becomes a real number, written in another form.
            std::int64_t i = 0;
            std::uint64_t u = 0;
            auto ri = std::from_chars(s, p_, i);
            auto ru = std::from_chars(s, p_, u);
            if (!(ri.ec == std::errc() && ri.ptr == p_) && !(ru.ec == std::errc() && ru.ptr == p_))
                canonical = false;
            if (tok == "-0") canonical = false;
        } else {
            double d = 0;
            auto r = std::from_chars(s, p_, d);
            if (r.ec != std::errc() || r.ptr != p_ || float_repr(d) != tok) canonical = false;
        }
    }

    unsigned hex4() {
        if (end_ - p_ < 4) throw ScanFailure{};
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
                canonical = false;
            } else {
                throw ScanFailure{};
            }
        }
        return v;
    }

    void escape() {
        ++p_;
        if (p_ >= end_) throw ScanFailure{};
        switch (*p_++) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return;
            case '/':
                canonical = false;
                return;
            case 'u':
                break;
            default:
                throw ScanFailure{};
        }
        unsigned cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') throw ScanFailure{};
            p_ += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw ScanFailure{};
            return;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) throw ScanFailure{};
        // The writer writes printable ASCII as itself and five controls in their short form.
        if ((cp >= 0x20 && cp < 0x7F) || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t')
            canonical = false;
    }

    const char* p_;
    const char* end_;
    std::optional<int> indent_;
    std::vector<std::string_view> keys_;  // of the objects open now, outermost first
};

std::string_view span(const char* b, const char* e) { return {b, static_cast<size_t>(e - b)}; }

/// The value of a scalar's text (already scanned as valid); none for an object or a list.
std::optional<json::value> scalar(std::string_view t, const json::storage_ptr& sp = {}) {
    switch (t.front()) {
        case '{':
        case '[':
            return std::nullopt;
        case 't':
            return json::value(true, sp);
        case 'f':
            return json::value(false, sp);
        case 'n':
            return json::value(nullptr, sp);
        case '"':
            if (t.find('\\') == std::string_view::npos) return json::value(t.substr(1, t.size() - 2), sp);
            return json::value(parse_json(t), sp);
        default:
            break;
    }
    if (t.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), i);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return json::value(i, sp);
    }
    return json::value(parse_json(t), sp);
}

/// The members of an object's text (already scanned) whose keys are among `keys`, by index;
/// none when one of them appears twice or a key has escapes.
template <size_t N>
std::optional<std::array<std::string_view, N>> pick(std::string_view text,
                                                    const std::string_view (&keys)[N]) {
    std::array<std::string_view, N> found{};
    bool ok = true;
    Scanner s(text.data(), text.data() + text.size(), std::nullopt);
    s.track_keys = false;
    s.object(0, [&](std::string_view key, const char* b, const char* e) {
        int k = index_of(keys, key);
        if (k < 0) return;
        if (!found[static_cast<size_t>(k)].empty()) ok = false;
        found[static_cast<size_t>(k)] = span(b, e);
    });
    if (!ok) return std::nullopt;
    return found;
}

/// The summary of a batch kept as text; none when a member has a shape that the summary does
/// not stand for, and the element is then parsed whole.
std::optional<json::object> summary_of(const std::array<std::string_view, std::size(kSummaryKeys)>& found,
                                       const json::storage_ptr& sp) {
    json::object out(std::size(kSummaryKeys), sp);
    for (size_t k = 0; k < found.size(); ++k) {
        std::string_view t = found[k];
        if (t.empty()) continue;
        std::string_view key = kSummaryKeys[k];
        if (key == "progress") {
            // Only its presence matters to the queue logic.
            if (t.front() == '{')
                out[key] = json::object(sp);
            else if (t.front() == '[')
                out[key] = json::array(sp);
            else
                out[key] = *scalar(t, sp);
        } else if (key == "session") {
            if (t.front() != '{') return std::nullopt;
            auto session = pick(t, kSessionKeys);
            if (!session) return std::nullopt;
            json::object s(1, sp);
            if (std::string_view ses = (*session)[0]; !ses.empty()) {
                if (ses.front() != '{') return std::nullopt;
                auto ids = pick(ses, kSesKeys);
                if (!ids) return std::nullopt;
                json::object o(std::size(kSesKeys), sp);
                for (size_t i = 0; i < ids->size(); ++i) {
                    if ((*ids)[i].empty()) continue;
                    auto v = scalar((*ids)[i], sp);
                    if (!v) return std::nullopt;
                    o[kSesKeys[i]] = std::move(*v);
                }
                s["ses"] = std::move(o);
            }
            out[key] = std::move(s);
        } else {
            auto v = scalar(t, sp);
            if (!v) return std::nullopt;
            out[key] = std::move(*v);
        }
    }
    return out;
}

/// Appends `text` (written at level 0) as it is written at `level`.
void put_at_level(std::string& out, std::string_view text, std::optional<int> indent, int level) {
    if (!indent || level == 0) {
        out.append(text);
        return;
    }
    // The writer's line breaks are all between tokens (inside texts they are escaped).
    const size_t pad = static_cast<size_t>(*indent * level);
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
        out.append(text.substr(from, nl + 1 - from));
        out.append(pad, ' ');
        from = nl + 1;
    }
    out.append(text.substr(from));
}

void put_newline(std::string& out, std::optional<int> indent, int level) {
    if (!indent) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(*indent * level), ' ');
}

/// The elements of "batch_queue", each scanned at its own depth (2): kept as text with its
/// summary when it is in the writer's form, otherwise parsed whole.
void scan_elements(Scanner& s, std::vector<QueueEntry>& out, const json::storage_ptr& sp) {
    s.expect('[');
    s.ws();
    if (s.at(']')) {
        s.expect(']');
        return;
    }
    std::array<std::string_view, std::size(kSummaryKeys)> found{};
    bool unique = true;
    out.reserve(static_cast<size_t>(s.left() / 256) + 16);
    for (;;) {
        s.canonical = true;
        found = {};
        unique = true;
        const char* b = s.pos();
        if (s.at('{')) {
            s.object(2, [&](std::string_view key, const char* vb, const char* ve) {
                int i = index_of(kSummaryKeys, key);
                if (i < 0) return;
                if (!found[static_cast<size_t>(i)].empty()) unique = false;
                found[static_cast<size_t>(i)] = span(vb, ve);
            });
        } else {
            s.value(2);
        }
        std::string_view text = span(b, s.pos());
        std::optional<json::object> summary;
        if (s.canonical && unique && text.front() == '{') summary = summary_of(found, sp);
        if (summary)
            out.emplace_back(text, std::move(*summary));
        else
            out.emplace_back(parse_json(text));
        s.ws();
        if (s.at(',')) {
            s.expect(',');
            s.ws();
            continue;
        }
        s.expect(']');
        return;
    }
}

}  // namespace

SummaryArena::Use::Use(SummaryArena& arena, std::size_t text_size) : arena_(arena) {
    // A summary takes less room than the text of its batch, but a queue of small batches may
    // need more: whatever does not fit comes from the heap and is added for the next time.
    const std::size_t want = std::max<std::size_t>(text_size, 64 * 1024);
    if (arena_.size_ < want || arena_.size_ > 4 * want) {
        arena_.buffer_ = std::make_unique_for_overwrite<unsigned char[]>(want);
        arena_.size_ = want;
    }
    arena_.overflow_.bytes = 0;
    resource_.emplace(arena_.buffer_.get(), arena_.size_, json::storage_ptr(&arena_.overflow_));
}

SummaryArena::Use::~Use() {
    resource_.reset();
    if (arena_.overflow_.bytes > 0) {
        std::size_t grown = arena_.size_ + arena_.overflow_.bytes;
        arena_.buffer_ = std::make_unique_for_overwrite<unsigned char[]>(grown);
        arena_.size_ = grown;
    }
}

void* SummaryArena::Counting::do_allocate(std::size_t n, std::size_t align) {
    bytes += n;
    return ::operator new(n, std::align_val_t(align));
}

void SummaryArena::Counting::do_deallocate(void* p, std::size_t, std::size_t align) {
    ::operator delete(p, std::align_val_t(align));
}

json::value& QueueEntry::record() {
    if (!full_) full_ = parse_json(text_);
    current_ = false;  // may change
    return *full_;
}

std::size_t QueueEntry::text_size() const { return has_text() ? text_.size() : to_json(*full_).size(); }

void QueueEntry::write(std::string& out, std::optional<int> indent, int level) const {
    if (has_text())
        out.append(text_);
    else
        put_at_level(out, to_json(*full_, indent), indent, level);
}

std::optional<QueueDocument> QueueDocument::read(std::string_view text, const std::string& path,
                                                 std::optional<int> indent, json::storage_ptr summaries) {
    if (text.empty()) return std::nullopt;
    QueueDocument doc(indent);
    doc.text_ = text;
    doc.summaries_ = std::move(summaries);
    bool scanned = false;
    try {
        scanned = doc.scan();
    } catch (const ScanFailure&) {
    }
    if (!scanned) {
        doc.members_.clear();
        doc.queue_.clear();
        doc.queue_member_ = -1;
        doc.read_whole(path);
    }
    return doc;
}

std::optional<QueueDocument> QueueDocument::parse(std::string_view text, const std::string& path,
                                                  std::optional<int> indent) {
    if (text.empty()) return std::nullopt;
    QueueDocument doc(indent);
    doc.text_ = text;
    doc.read_whole(path);
    return doc;
}

bool QueueDocument::scan() {
    Scanner s(text_.data(), text_.data() + text_.size(), indent_);
    s.ws();
    // The document's own layout is written anew; only the elements' texts are kept.
    if (!s.at('{')) return false;
    s.expect('{');
    s.ws();
    if (s.at('}')) {
        s.expect('}');
        s.ws();
        return s.at_end();
    }
    for (;;) {
        if (!s.at('"')) return false;
        const char* kb = s.pos();
        s.string();
        std::string key(scalar(span(kb, s.pos()))->get_string());
        s.ws();
        s.expect(':');
        s.ws();
        for (const auto& m : members_)
            if (m.first == key) return false;  // the full parser decides which one counts
        if (key != storage_text::kBatchQueue) {
            // Kept as text too when in the writer's form.
            const char* vb = s.pos();
            s.canonical = true;
            s.value(1);
            std::string_view text = span(vb, s.pos());
            if (s.canonical)
                members_.emplace_back(std::move(key), QueueEntry(text, json::object()));
            else
                members_.emplace_back(std::move(key), QueueEntry(parse_json(text)));
        } else {
            if (!s.at('[')) return false;
            queue_member_ = static_cast<int>(members_.size());
            members_.emplace_back(std::move(key), QueueEntry(nullptr));
            scan_elements(s, queue_, summaries_);
        }
        s.ws();
        if (s.at(',')) {
            s.expect(',');
            s.ws();
            continue;
        }
        s.expect('}');
        break;
    }
    s.ws();
    return s.at_end();
}

void QueueDocument::read_whole(const std::string& path) {
    json::value v = parse_json(text_);
    json::object* doc = v.if_object();
    if (!doc) throw JsonParseError("The queue file '" + path + "' does not hold a JSON object");
    for (auto& kv : *doc) {
        if (kv.key() == storage_text::kBatchQueue) {
            json::array* q = kv.value().if_array();
            if (!q) throw JsonParseError("The 'batch_queue' of '" + path + "' is not a list");
            queue_member_ = static_cast<int>(members_.size());
            members_.emplace_back(std::string(kv.key()), QueueEntry(nullptr));
            queue_.reserve(q->size());
            for (auto& e : *q) queue_.emplace_back(std::move(e));
        } else {
            members_.emplace_back(std::string(kv.key()), QueueEntry(std::move(kv.value())));
        }
    }
}

QueueDocument QueueDocument::with_batch(json::object batch, std::optional<int> indent) {
    QueueDocument doc(indent);
    doc.set_queue(std::move(batch));
    return doc;
}

void QueueDocument::set_queue(json::object batch) {
    if (queue_member_ < 0) {
        queue_member_ = static_cast<int>(members_.size());
        members_.emplace_back(std::string(storage_text::kBatchQueue), QueueEntry(nullptr));
    }
    queue_.clear();
    queue_.emplace_back(json::value(std::move(batch)));
}

std::string QueueDocument::write() const {
    std::string out;
    write(out);
    return out;
}

void QueueDocument::write(std::string& out) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    write(out, spans);
}

void QueueDocument::rebase(std::string_view text,
                           const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    text_ = text;
    size_t k = 0;
    auto next = [&](QueueEntry& e) {
        const auto [b, n] = spans.at(k++);
        e.rebase(text.substr(b, n));
    };
    for (size_t i = 0; i < members_.size(); ++i) {
        if (static_cast<int>(i) != queue_member_) {
            next(members_[i].second);
            continue;
        }
        for (auto& e : queue_) next(e);
    }
}

void QueueDocument::write(std::string& out, std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
    const std::optional<int> indent = indent_;
    spans.clear();
    spans.reserve(members_.size() + queue_.size());
    auto put = [&](const QueueEntry& e, int level) {
        const std::size_t b = out.size();
        e.write(out, indent, level);
        spans.emplace_back(b, out.size() - b);
    };
    out.reserve(out.size() + text_.size() + 4096);
    if (members_.empty()) {
        out.append("{}");
        return;
    }
    out.push_back('{');
    for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out.append(indent ? "," : ", ");
        put_newline(out, indent, 1);
        out.append(json_quote(members_[i].first));
        out.append(": ");
        if (static_cast<int>(i) != queue_member_) {
            put(members_[i].second, 1);
            continue;
        }
        if (queue_.empty()) {
            out.append("[]");
            continue;
        }
        out.push_back('[');
        for (size_t j = 0; j < queue_.size(); ++j) {
            if (j) out.append(indent ? "," : ", ");
            put_newline(out, indent, 2);
            put(queue_[j], 2);
        }
        put_newline(out, indent, 1);
        out.push_back(']');
    }
    put_newline(out, indent, 0);
    out.push_back('}');
}

json::object QueueDocument::whole() {
    json::object out;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (static_cast<int>(i) != queue_member_) {
            out[members_[i].first] = members_[i].second.record();
            continue;
        }
        json::array q;
        q.reserve(queue_.size());
        for (auto& e : queue_) q.push_back(e.record());
        out[members_[i].first] = std::move(q);
    }
    return out;
}

}  // namespace korvel
