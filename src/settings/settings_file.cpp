#include "settings/settings_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/platform.h"
#include "settings/settings_internal.h"

namespace settings {

// The module state is declared in the room's internal header only so that
// its test hooks (settings_testing.cpp) can reset it; here it is just `state`.
namespace internal {
/* Module state */
FileState file_state;
}  // namespace internal

namespace {

internal::FileState& state = internal::file_state;

constexpr char16_t kReplacement = 0xFFFD;

// UTF-8 to UTF-16. Malformed input never stops the decoding: each maximal
// part of an ill-formed sequence (a lead byte with the continuation bytes
// that could still have completed it) becomes one U+FFFD, and decoding goes
// on at the next byte. Overlong forms, surrogates and values above U+10FFFF
// are ill-formed. A NUL byte is an ordinary character. Line-end bytes are
// ASCII and so never swallowed into a malformed sequence, so a text can be
// cut into lines before it is decoded. Appends to `text` until it has grown by
// at least `max_units` code units or the bytes end.
void DecodeUtf8(std::string_view bytes, std::u16string& text,
                std::size_t max_units = std::u16string::npos) {
  const std::size_t size = bytes.size();
  const std::size_t stop =
      max_units >= text.max_size() - text.size() ? text.max_size() : text.size() + max_units;
  std::size_t i = 0;
  while (i < size && text.size() < stop) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      text.push_back(b0);
      ++i;
      continue;
    }
    int needed;
    std::uint32_t code;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      needed = 1;
      code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      needed = 2;
      code = b0 & 0x0F;
      if (b0 == 0xE0) low = 0xA0;   // no overlong forms
      if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      needed = 3;
      code = b0 & 0x07;
      if (b0 == 0xF0) low = 0x90;   // no overlong forms
      if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      text.push_back(kReplacement);  // a stray continuation byte or C0, C1, F5..FF
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < needed; ++k, ++j) {
      if (j >= size) {
        complete = false;
        break;
      }
      const auto b = static_cast<std::uint8_t>(bytes[j]);
      const std::uint8_t lo = k == 0 ? low : 0x80;
      const std::uint8_t hi = k == 0 ? high : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
      code = (code << 6) | (b & 0x3F);
    }
    if (!complete) {
      text.push_back(kReplacement);
      i = j;  // the byte that broke the sequence starts afresh
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    i = j;
  }
}

// UTF-16 to UTF-8. An unpaired surrogate (a field can hold one) is written
// as U+FFFD, so the file always stays valid UTF-8.
void AppendUtf8(std::u16string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
}

// A text as it goes into one line: a CR or LF inside it would split the line
// and add lines of its own, so each is written as a space instead.
void AppendLineText(std::u16string_view text, std::string& out) {
  std::u16string one_line(text);
  for (char16_t& c : one_line)
    if (c == u'\r' || c == u'\n') c = u' ';
  AppendUtf8(one_line, out);
}

// Matches one line, still in UTF-8, against `key`; sets LookupResult on a
// match. Only the key field is decoded to compare it; the value only when it
// matches, straight into LookupResult.
void MatchLine(std::string_view line, std::u16string_view key, std::u16string& field) {
  field.clear();
  DecodeUtf8(line, field, kKeyFieldWidth);
  std::u16string_view key_field(field);
  key_field = key_field.substr(0, kKeyFieldWidth);
  while (!key_field.empty() && key_field.back() == u' ') key_field.remove_suffix(1);
  if (key_field != key) return;
  std::u16string& result = state.lookup_result;
  result.clear();
  DecodeUtf8(line, result);
  result.erase(0, std::min(result.size(), kKeyFieldWidth));
}

}  // namespace

SettingsRows& SettingsTable() { return state.table; }

void ClearSettingsTable() { state.table = SettingsRows{}; }

// Lines end at LF, at CR or at CR LF; the end of the text ends the last line
// whether or not it has a line end, and adds no empty line after one.
std::u16string LookupSettingInBytes(std::string_view bytes, std::u16string_view key) {
  std::u16string field;
  // The next CR and the next LF, each searched for again only once passed.
  const std::size_t size = bytes.size();
  auto next = [&](char c, std::size_t from) {
    const void* found = std::memchr(bytes.data() + from, c, size - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
                 : size;
  };
  std::size_t next_cr = 0, next_lf = 0, start = 0;
  while (start < size) {
    if (next_cr <= start) next_cr = next('\r', start);
    if (next_lf <= start) next_lf = next('\n', start);
    std::size_t end = std::min(next_cr, next_lf);
    MatchLine(bytes.substr(start, end - start), key, field);
    if (end < size && bytes[end] == '\r' && end + 1 < size && bytes[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return state.lookup_result;
}

std::u16string LookupSetting(std::u16string_view key) {
  std::optional<std::string> bytes = platform::files::ReadWholeFile(kSettingsFileName);
  if (!bytes) {
    platform::ShowMessageBox(u"Information", u"Couldn't open the file");
    return state.lookup_result;
  }
  return LookupSettingInBytes(*bytes, key);
}

namespace {

void AppendRow(std::u16string_view key, std::u16string_view value, std::string& bytes) {
  AppendLineText(key, bytes);
  for (std::size_t n = key.size(); n < kKeyFieldWidth; ++n) bytes.push_back(' ');
  AppendLineText(value, bytes);
  bytes += "\r\n";
}

}  // namespace

std::string FormatSettingsFile(const SettingsRows& rows) {
  std::string bytes;
  for (const SettingsRow& row : rows) AppendRow(row.key, row.value, bytes);
  return bytes;
}

// A key that the old file lacks takes the value of the key looked up before
// it; its line here says so outright. The process's own LookupResult is left
// as it was.
std::string KeepValuesOf(std::string_view old, std::span<const std::u16string_view> keys) {
  std::u16string result = std::move(state.lookup_result);
  state.lookup_result.clear();
  std::string lines;
  for (std::u16string_view key : keys) AppendRow(key, LookupSettingInBytes(old, key), lines);
  state.lookup_result = std::move(result);
  return lines;
}

bool WriteSettingsFile(OpenMode mode, std::span<const std::u16string_view> read_keys) {
  const std::string bytes = FormatSettingsFile(state.table);
  switch (mode) {
    case OpenMode::Append:
      return platform::files::AppendToFile(kSettingsFileName, bytes);
    case OpenMode::Replace: {
      platform::files::KeepOldMeaning keep_old;
      if (!read_keys.empty()) {
        keep_old = [read_keys](std::string_view old) { return KeepValuesOf(old, read_keys); };
      }
      return platform::files::ReplaceFile(kSettingsFileName, bytes, keep_old);
    }
  }
  return false;
}

}  // namespace settings
