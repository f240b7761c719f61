#pragma once
// The queue file's document, read lazily. A queue operation reads a handful of members of each
// batch and changes at most a few batches, yet the file holds every record whole; parsing and
// writing all of it again on every operation would cost far more than the file's own
// replacement. So the text is scanned once: each batch in the exact form that this writer gives
// it is kept as its text, with a summary of the members the queue logic reads, and is parsed
// whole only when an operation needs the record. Writing puts the kept texts back unchanged and
// writes the parsed records anew, which gives the same text as writing the whole document.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// One element of "batch_queue" (or another member of the document).
class QueueEntry {
  public:
    /// An element known as a value (new, or read from text that had to be parsed).
    explicit QueueEntry(boost::json::value record) : full_(std::move(record)) {}
    /// An element kept as its text, in the writer's form at the queue's depth, with the summary.
    QueueEntry(std::string_view text, boost::json::object summary)
        : text_(text), summary_(std::move(summary)) {}

    /// The members that the queue logic reads ("uuid", "status", "progress", "session" → "ses"
    /// → "tenantid", "userid", "azieid", "end_time", "node_uuid", "node_life"; an object or list
    /// among them stands for its presence only), or the whole element once it has been parsed.
    const boost::json::value& view() const { return full_ ? *full_ : summary_; }
    /// The whole element, parsed from its text on first use. Changes made to it are written.
    /// Throws JsonParseError for text that does not parse.
    boost::json::value& record();
    /// The length of the element's text (written anew at level 0 when changed).
    std::size_t text_size() const;
    /// Whether the element is held whole.
    bool parsed() const { return full_.has_value(); }

    /// Appends the element's text at nesting `level` of a document written with `indent`.
    void write(std::string& out, std::optional<int> indent, int level) const;
    /// The element's text is now `text` (what write gave, kept elsewhere): a parsed element is
    /// written from it again until record() is asked for next.
    void rebase(std::string_view text) {
        text_ = text;
        current_ = true;
    }

  private:
    /// Whether text_ is the element's text: always unless parsed, and for a parsed element
    /// from a rebase until record() hands it out for change.
    bool has_text() const { return !full_ || current_; }

    std::string_view text_;
    boost::json::value summary_;
    std::optional<boost::json::value> full_;
    bool current_ = false;
};

/// Memory for the summaries of one read, kept from one read to the next, so that a long queue
/// does not take fresh memory from the system on every operation. Not for concurrent use.
class SummaryArena {
  public:
    /// The memory of one read: a resource over the kept buffer (more comes from the heap when
    /// it runs out, and the buffer grows for the next read). Destroy every value made with it
    /// before the Use.
    class Use {
      public:
        Use(SummaryArena& arena, std::size_t text_size);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        boost::json::storage_ptr storage() const { return boost::json::storage_ptr(&*resource_); }

      private:
        SummaryArena& arena_;
        mutable std::optional<boost::json::monotonic_resource> resource_;
    };

  private:
    class Counting : public boost::json::memory_resource {
      public:
        std::size_t bytes = 0;

      private:
        void* do_allocate(std::size_t n, std::size_t align) override;
        void do_deallocate(void* p, std::size_t n, std::size_t align) override;
        bool do_is_equal(const boost::json::memory_resource& o) const noexcept override { return this == &o; }
    };
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t size_ = 0;
    Counting overflow_;
};

class QueueDocument {
  public:
    /// Reads a queue file's text, which must outlive the document; none for an empty text.
    /// Throws JsonParseError when the text is not JSON, not an object, or its "batch_queue" is
    /// not a list. `indent` is the form in which the document is to be written: elements in
    /// another form are parsed whole (and so written in this one).
    static std::optional<QueueDocument> read(std::string_view text, const std::string& path,
                                             std::optional<int> indent,
                                             boost::json::storage_ptr summaries = {});
    /// The same with every element parsed whole, for a reader that wants every record.
    static std::optional<QueueDocument> parse(std::string_view text, const std::string& path,
                                              std::optional<int> indent);
    /// A document holding only "batch_queue" with `batch`, to be written with `indent`.
    static QueueDocument with_batch(boost::json::object batch, std::optional<int> indent);

    bool has_queue() const { return queue_member_ >= 0; }
    /// Sets "batch_queue" (added as the last member when missing) to a list of `batch` alone.
    void set_queue(boost::json::object batch);
    std::vector<QueueEntry>& queue() { return queue_; }
    const std::vector<QueueEntry>& queue() const { return queue_; }

    /// The document's text, the same as the writer's text of the whole document with the
    /// indent given at reading, appended to `out`.
    void write(std::string& out) const;
    std::string write() const;
    /// Writes as write does, and notes where each element's text begins and ends in `out`.
    void write(std::string& out, std::vector<std::pair<std::size_t, std::size_t>>& spans) const;
    /// Makes `text` (the text that write with `spans` gave, moved elsewhere since) the one the
    /// document keeps, so that it may go on being used and written after the file is replaced.
    void rebase(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans);
    /// The whole document as a value (every element parsed).
    boost::json::object whole();

  private:
    explicit QueueDocument(std::optional<int> indent) : indent_(indent) {}
    void read_whole(const std::string& path);
    bool scan();

    std::optional<int> indent_;
    std::string_view text_;                                    // the kept texts point into it
    std::vector<std::pair<std::string, QueueEntry>> members_;  // in order
    int queue_member_ = -1;  // index of "batch_queue" in members_ (its value there is unused)
    std::vector<QueueEntry> queue_;
    boost::json::storage_ptr summaries_;  // where the summaries live
};

}  // namespace korvel
