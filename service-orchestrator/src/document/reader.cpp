/*
 * Applies the shared record rules on top of the format readers and runs a record's read function
 * over JSON or YAML. RecordReader pulls fields from a live Reader, while EntriesReader walks
 * entries captured earlier; both track seen fields by index and share the same lookup and
 * missing-field check. Callers loop on next() until it returns nullopt, consume the value after
 * each result, then call finish(). Faults travel as ReadError up to run_json or run_yaml, which
 * add the position while the reader still stands where reading stopped.
 */
#include "document/reader.h"

#include <algorithm>

#include "document/json_reader.h"
#include "document/yaml_reader.h"

namespace orvanta::doc {

namespace {

std::optional<int> field_index(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return std::nullopt;
}

// seen has one flag per entry of fields. With fields name, port, host and required {2, 0}, both
// unseen, the error names name.
void require(std::span<const std::string_view> fields, const std::vector<bool>& seen,
             std::initializer_list<int> required) {
  // Field order decides which missing field is named, whatever the order of `required`.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (std::find(required.begin(), required.end(), static_cast<int>(i)) != required.end()) {
      throw ReadError(missing_field(fields[i]));
    }
  }
}

}  // namespace

// ---- RecordReader -------------------------------------------------------------------------------

RecordReader::RecordReader(Reader& reader, std::string_view struct_name, std::span<const std::string_view> fields,
                           Options options)
    : reader_(reader), struct_name_(struct_name), fields_(fields), options_(options), seen_(fields.size()) {
  std::string expected = "struct ";
  expected += struct_name_;
  // Construction already consumes the start of the record, so a value of the wrong type throws
  // here, before any call to next().
  map_form_ = reader_.begin_record(expected, options_.sequence_form);
}

std::optional<int> RecordReader::next() {
  // Once the end is consumed the reader stands in the enclosing container, so another call must
  // not touch it.
  if (ended_) return std::nullopt;
  if (map_form_) {
    if (!reader_.next_key(key_)) {
      ended_ = true;
      return std::nullopt;
    }
    std::optional<int> index = field_index(fields_, key_);
    // Unknown keys leave no mark in seen_, so a repeated one is reported as unknown each time;
    // key() holds its text.
    if (!index) return kUnknown;
    auto i = static_cast<std::size_t>(*index);
    if (seen_[i]) throw ReadError(duplicate_field(fields_[i]));
    // Marked before the caller reads the value, so seen() is already true for the field being
    // read.
    seen_[i] = true;
    return index;
  }
  // With every field handed out, the array has to close here; end_sequence() throws if another
  // element follows.
  if (index_ == fields_.size()) {
    reader_.end_sequence();
    ended_ = true;
    return std::nullopt;
  }
  if (!reader_.next_element()) {
    ended_ = true;
    // A short array is accepted from min_elements on, and its remaining fields stay unseen for
    // finish() to judge. With 3 fields and a minimum of 2, one element fails with "invalid length
    // 1", and the text still says 3 elements.
    if (index_ < options_.min_elements) {
      std::string expected = "struct " + struct_name_ + " with " + std::to_string(fields_.size()) +
                             (fields_.size() == 1 ? " element" : " elements");
      throw ReadError(invalid_length(index_, expected));
    }
    return std::nullopt;
  }
  // The array form has no keys, so the field's name is filled in to make key() work the same in
  // both forms.
  key_.assign(fields_[index_]);
  seen_[index_] = true;
  return static_cast<int>(index_++);
}

void RecordReader::finish(std::initializer_list<int> required) const { require(fields_, seen_, required); }

// ---- Tagged forms -------------------------------------------------------------------------------

std::size_t find_tag(const LeftoverEntries& entries, std::string_view tag_key,
                     std::initializer_list<std::string_view> variants, LeftoverEntries& rest) {
  std::optional<std::size_t> found;
  // rest is emptied before entries is walked, so the two must be different objects. Entries are
  // copied, leaving the source unchanged.
  rest.clear();
  for (const auto& [key, value] : entries) {
    if (key != tag_key) {
      rest.emplace_back(key, value);
      continue;
    }
    // Checked before the second tag's value is looked at, so a repeat is reported as a duplicate
    // even when that value is invalid too.
    if (found) throw ReadError(duplicate_field(tag_key));
    switch (value.kind()) {
      case BufferedValue::Kind::text: {
        auto it = std::find(variants.begin(), variants.end(), std::string_view(value.text()));
        if (it == variants.end()) throw ReadError(unknown_variant(value.text(), variants));
        found = static_cast<std::size_t>(it - variants.begin());
        break;
      }
      case BufferedValue::Kind::unsigned_integer:
        // Three variants accept 0 to 2; 3 fails.
        if (value.as_unsigned() >= variants.size()) {
          throw ReadError(invalid_value(describe(value),
                                        "variant index 0 <= i < " + std::to_string(variants.size())));
        }
        found = static_cast<std::size_t>(value.as_unsigned());
        break;
      // Signed integers end up here as well, so -1 is reported as a wrong type and not as an index
      // out of range.
      default:
        throw ReadError(invalid_type(describe(value), "variant identifier"));
    }
  }
  if (!found) throw ReadError(missing_field(tag_key));
  return *found;
}

// Keeps a pointer to the entries, which must outlive this reader. value() and key() look at the
// entry before pos_, so they are valid only after next() has returned an entry.
EntriesReader::EntriesReader(const LeftoverEntries& entries, std::span<const std::string_view> fields)
    : entries_(&entries), fields_(fields), seen_(fields.size()) {}

std::optional<int> EntriesReader::next() {
  if (pos_ >= entries_->size()) return std::nullopt;
  // pos_ moves on before the checks, so key() and value() refer to this entry even when it is
  // unknown.
  const std::string& key = (*entries_)[pos_++].first;
  std::optional<int> index = field_index(fields_, key);
  if (!index) return RecordReader::kUnknown;
  auto i = static_cast<std::size_t>(*index);
  if (seen_[i]) throw ReadError(duplicate_field(fields_[i]));
  seen_[i] = true;
  return index;
}

void EntriesReader::finish(std::initializer_list<int> required) const { require(fields_, seen_, required); }

// ---- Field readers ------------------------------------------------------------------------------

std::string read_string(Reader& r) { return r.read_text("a string"); }

std::optional<std::string> read_optional_string(Reader& r) {
  // Asked before read_text(), which in YAML would return an unquoted ~ as text. Peeking consumes
  // nothing, so skip() has to step over the null.
  if (r.peek_absent()) {
    r.skip();
    return std::nullopt;
  }
  return r.read_text("a string");
}

// The limit handed to read_unsigned makes the narrowing cast lossless: 65536 is rejected and does
// not wrap to 0.
std::uint16_t read_u16(Reader& r) { return static_cast<std::uint16_t>(r.read_unsigned(0xffff, "u16")); }
std::uint32_t read_u32(Reader& r) { return static_cast<std::uint32_t>(r.read_unsigned(0xffffffffu, "u32")); }
std::uint64_t read_u64(Reader& r) { return r.read_unsigned(UINT64_MAX, "u64"); }
float read_f32(Reader& r) { return static_cast<float>(r.read_float("f32")); }

std::vector<std::string> read_string_list(Reader& r) {
  std::vector<std::string> out;
  r.begin_sequence("a sequence");
  while (r.next_element()) out.push_back(r.read_text("a string"));
  return out;
}

// If a key comes up twice, the later value replaces the earlier one, unlike the duplicate check on
// record fields. The document's order is not kept.
std::unordered_map<std::string, std::string> read_string_map(Reader& r) {
  std::unordered_map<std::string, std::string> out;
  r.begin_map("a map");
  std::string key;
  while (r.next_key(key, "a string")) out.insert_or_assign(key, r.read_text("a string"));
  return out;
}

// ---- Entry points -------------------------------------------------------------------------------

Result<void, DocError> run_json(std::string_view input, JsonMode mode, const std::function<void(Reader&)>& read) {
  JsonReader reader(input, mode);
  try {
    read(reader);
    // Runs inside the try block so that trailing characters are reported with a position like any
    // other fault. In body mode the rest of the input is left unread.
    if (mode == JsonMode::document) reader.finish();
  } catch (const ReadError& e) {
    return DocError{reader.locate(e), e.category(), reader.failing_path()};
  }
  return {};
}

Result<void, DocError> run_yaml(std::string_view input, const std::function<void(Reader&)>& read) {
  YamlDocument document = load_yaml(input);
  YamlReader reader(document);
  try {
    // start() has to come before the record's reads and finish() after them; a ReadError from
    // either is located like one from the record itself.
    reader.start();
    read(reader);
    reader.finish();
  } catch (const ReadError& e) {
    return DocError{reader.locate(e), e.category(), {}};
  }
  return {};
}

}  // namespace orvanta::doc
