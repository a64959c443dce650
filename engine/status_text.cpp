// Texts and figures of the download status records.
#include "engine/status_text.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "common/json.h"

namespace tvf {

// Negative input counts as 0. For 3725 seconds: h=1, m=(3725-3600)/60=2, r=5, giving "1h 2m 5s".
// For 125 it gives "2m 5s", and for 59 it gives "59s".
std::string etaText(int64_t secondsLeft) {
    int64_t s = secondsLeft < 0 ? 0 : secondsLeft;
    int64_t h = s / 3600;
    int64_t m = (s - h * 3600) / 60;
    int64_t r = s % 60;
    char buf[64];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "h %" PRId64 "m %" PRId64 "s", h, m, r);
    } else if (m != 0) {
        std::snprintf(buf, sizeof buf, "%" PRId64 "m %" PRId64 "s", m, r);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRId64 "s", r);
    }
    return buf;
}

// Computed in float and printed with two decimals: 3 uploaded over 2 downloaded gives "1.50".
// Nothing downloaded gives "0.00" rather than dividing by zero.
std::string ratioText(int64_t uploaded, int64_t downloaded) {
    float ratio =
        downloaded > 0 ? static_cast<float>(uploaded) / static_cast<float>(downloaded) : 0.0f;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(ratio));
    return buf;
}

// Finished or fully done is 100, except when nothing is wanted (0 of 0), which gives 0. Otherwise
// the value is truncated, so 1 of 3 gives 33. A non-positive wanted with a different done count
// gives 0.
int percentDone(bool finishedOrSeeding, int64_t wanted, int64_t wantedDone) {
    if (finishedOrSeeding || wanted == wantedDone) {
        return (wanted == 0 && wantedDone == 0) ? 0 : 100;
    }
    if (wanted <= 0) return 0;
    return static_cast<int>(static_cast<float>(wantedDone) * 100.0f / static_cast<float>(wanted));
}

namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes at `i`
// (Unicode's table of well-formed byte sequences), or 0.
size_t utf8SequenceAt(std::string_view t, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
        return k < t.size() && at(k) >= lo && at(k) <= hi;
    };
    // The caller guarantees i < size; only the continuation bytes are bounds-checked. The narrowed
    // second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and code points
    // above U+10FFFF. C0, C1, F5 and above, and stray continuation bytes give 0.
    unsigned char b = at(i);
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

// At the first byte needing an escape, or at broken UTF-8, the whole text goes through the library
// and the scan stops. So "a\"b" is escaped there, while DEL (0x7F) and valid multibyte text are
// copied raw between quotes.
void appendJsonString(std::string& out, std::string_view text) {
    // Text without control characters, quotes, backslashes or broken UTF-8
    // is written as it is, as the JSON library does; any other text goes
    // through the library, which escapes and replaces.
    for (size_t i = 0; i < text.size();) {
        auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if (u < 0x20 || u == '"' || u == '\\') {
                out += toJsonStr(Json(std::string(text)));
                return;
            }
            ++i;
        } else if (size_t n = utf8SequenceAt(text, i)) {
            i += n;
        } else {
            out += toJsonStr(Json(std::string(text)));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

namespace {

// The key is written unescaped; every caller here passes a fixed ASCII literal.
void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

void appendString(std::string& out, std::string_view key, std::string_view value) {
    appendKey(out, key);
    appendJsonString(out, value);
    out += ',';
}

void appendNumber(std::string& out, std::string_view key, int64_t value) {
    appendKey(out, key);
    char buf[24];
    // Any int64 fits in 20 characters, sign included, so the 24-byte buffer never overflows.
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
    out += ',';
}

void appendBool(std::string& out, std::string_view key, bool value) {
    appendKey(out, key);
    out += value ? "true," : "false,";
}

}  // namespace

// Every append ends with a comma, and the last one is overwritten with the closing brace, giving a
// one-element JSON array. The reserve covers the fixed keys and numbers plus the variable strings
// before escaping.
std::string statusRecordText(const StatusRecordFields& f) {
    std::string out;
    out.reserve(320 + f.url.size() + f.origUrl.size() + f.folder.size() + f.name.size() +
                f.file.size() + f.error.size());
    out += "[{";
    appendString(out, "id", f.id);
    appendString(out, "url", f.url);
    appendString(out, "origUrl", f.origUrl);
    appendString(out, "hash", f.hash);
    appendString(out, "category", f.category);
    appendString(out, "folder", f.folder);
    appendString(out, "name", f.name);
    appendNumber(out, "size", f.size);
    appendString(out, "file", f.file);
    appendBool(out, "paused", f.paused);
    appendBool(out, "completed", f.completed);
    appendNumber(out, "percent", f.percent);
    appendNumber(out, "downSpeed", f.downSpeed);
    appendNumber(out, "upSpeed", f.upSpeed);
    appendString(out, "eta", f.eta);
    appendNumber(out, "peers", f.peers);
    appendNumber(out, "seeders", f.seeders);
    appendNumber(out, "leechers", f.leechers);
    appendString(out, "ratio", f.ratio);
    appendString(out, "error", f.error);
    appendNumber(out, "added", f.added);
    out.back() = '}';
    out += ']';
    return out;
}

}  // namespace tvf
