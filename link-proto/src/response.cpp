/*
 * Serializes host replies as compact JSON. to_json opens an object whose "result" is the wire name
 * at the variant's index in kWireNames, then MemberWriter appends that variant's members through
 * the same writer. History entries go through write_history_entries, which writes its own leading
 * comma. DrainedWriter builds the drained shape one entry at a time: the constructor writes the
 * open prefix, add appends an encoded entry or rolls it back, and finish closes the reply.
 */
#include "response.h"

#include "json_writer.h"

namespace qmh {
namespace {

template <class Entry>
void write_entry_array(json::Writer& w, const std::vector<Entry>& entries) {
  w.begin_array();
  for (const auto& e : entries) Entry::serialize(e, w.raw());
  w.end_array();
}

// Writes the variant's members after "result"; `out` is the writer's buffer.
struct MemberWriter {
  json::Writer& w;

  void operator()(const Response::Paired& v) {
    w.key("endpoint").string(v.endpoint).key("host_version").string(v.host_version);
  }
  void operator()(const Response::Pong&) {}
  void operator()(const Response::Endpoints& v) { w.key("json").string(v.json); }
  void operator()(const Response::SendResult& v) {
    w.key("outcome").string(v.outcome).key("success").boolean(v.success);
  }
  void operator()(const Response::Digest& v) { w.key("json").string(v.json); }
  // The entries go straight into the writer's buffer; write_history_entries supplies the comma
  // before "entries" itself.
  void operator()(const Response::History& v) { write_history_entries(v.entries, w.out()); }
  void operator()(const Response::AllHistory& v) {
    w.key("endpoints").begin_array();
    for (const auto& h : v.endpoints) {
      std::string& out = w.raw();
      // Each endpoint gets a fresh writer over the same buffer, so its object and the raw history
      // entries appended to `out` land in sequence.
      json::Writer inner(out);
      inner.begin_object().key("endpoint").string(h.endpoint);
      write_history_entries(h.entries, out);
      inner.end_object();
    }
    w.end_array();
  }
  void operator()(const Response::Drained& v) {
    w.key("entries");
    write_entry_array(w, v.entries);
  }
  void operator()(const Response::DigestDelta& v) { w.key("delta").string(v.delta); }
  void operator()(const Response::Error& v) { w.key("message").string(v.message); }
};

constexpr std::string_view kWireNames[] = {
    "paired", "pong", "endpoints", "send-result", "digest", "history", "all-history",
    "drained", "digest-delta", "error",
};
// A variant alternative added without a name here fails to compile rather than indexing past the
// table.
static_assert(std::size(kWireNames) == std::variant_size_v<Response::Variant>);

// The closing "]}" of a drained reply.
constexpr std::size_t kDrainedTail = 2;


}  // namespace

void write_history_entries(const std::vector<HistoryEntry>& entries, std::string& out) {
  out.push_back(',');
  json::Writer w(out);
  w.key("entries");
  write_entry_array(w, entries);
}

void Response::to_json(const Response& response, std::string& out) {
  json::Writer w(out);
  w.begin_object().key("result").string(kWireNames[response.value.index()]);
  std::visit(MemberWriter{w}, response.value);
  w.end_object();
}

DrainedWriter::DrainedWriter(std::size_t limit) : limit_(limit) {
  // Taking the index from the variant keeps it in step with Drained's position; it is 7 today.
  constexpr std::size_t drained = Response::Variant(Response::Drained{}).index();
  json::Writer w(out_);
  w.begin_object().key("result").string(kWireNames[drained]).key("entries").begin_array();
  // This is the size of a closed reply with no entries: the open prefix plus the two bytes finish
  // appends.
  empty_size_ = out_.size() + kDrainedTail;
}

DrainedWriter::Added DrainedWriter::add(const SpoolEntry& entry) {
  // mark is taken before the comma, so rolling back a rejected entry removes its comma too.
  const std::size_t mark = out_.size();
  if (count_ > 0) out_.push_back(',');
  const std::size_t start = out_.size();
  SpoolEntry::serialize(entry, out_);
  if (out_.size() + kDrainedTail <= limit_) {
    ++count_;
    return Added::Yes;
  }
  // Example with limit 100 and empty_size_ 30: an 80-byte entry gives alone = 110, so NeverFits; a
  // 50-byte entry after 60 bytes already written gives 60+1+50+2 = 113 > 100, but alone = 80, so
  // Full.
  const std::size_t alone = empty_size_ + (out_.size() - start);
  out_.resize(mark);
  return alone > limit_ ? Added::NeverFits : Added::Full;
}

std::string DrainedWriter::finish() && {
  // These are the two bytes kDrainedTail counted in every size check.
  out_ += "]}";
  return std::move(out_);
}

}  // namespace qmh
