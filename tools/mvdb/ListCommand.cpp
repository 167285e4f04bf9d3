// mvdb list: the records of an archive, as a table or as JSON.
#include "Commands.h"

#include "Common.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// JSON text with DEL and the C1 controls (U+0080 to U+009F) escaped as well as the C0 ones the
// library escapes, so that no control of any kind reaches a terminal raw, as in the plain list.
// They occur only inside strings, where an escape means the same character.
std::string EscapeControls(const std::string& Json) {
    std::string out;
    out.reserve(Json.size());
    for (std::size_t i = 0; i < Json.size(); ++i) {
        const auto c = static_cast<unsigned char>(Json[i]);
        const auto next = i + 1 < Json.size() ? static_cast<unsigned char>(Json[i + 1]) : 0;
        char escape[8];
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            out += escape;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The JSON text of a string; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& Text) {
    return EscapeControls(nlohmann::json(Text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

int List(const std::string& Archive, bool Json) {
    TKey none;
    std::string reason;
    auto db = OpenArchive(Archive, none, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    const auto& records = db->Records();
    if (Json) {
        // Written record by record: a table of a million entries never stands in memory as text.
        TOutput::Print("{\n  \"archive\": " + JsonString(Archive) + ",\n  \"records\": [");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TRecordInfo& r = records[i];
            nlohmann::ordered_json item = {{"index", i},
                                           {"key", r.Key},
                                           {"unpacked_size", r.UnpackedSize},
                                           {"packed_size", r.PackedSize},
                                           {"encrypted", r.Encrypted},
                                           {"record_type", r.RecordType}};
            // JSON text is Unicode: a key of other bytes is given in hex as well.
            if (!IsUtf8(r.Key)) {
                std::string hex;
                for (unsigned char c : r.Key) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02x", c);
                    hex += h;
                }
                item["key_hex"] = hex;
            }
            if (std::isfinite(r.TimeStamp))
                item["time_stamp"] = r.TimeStamp;
            else
                item["time_stamp"] = nullptr;
            const std::string date = FormatTimeStamp(r.TimeStamp);
            item["date"] = date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(date);
            TOutput::Print((i ? ",\n    " : "\n    ") +
                           EscapeControls(item.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        }
        TOutput::Print(records.empty() ? "]\n}\n" : "\n  ]\n}\n");
        return FinishOutput(ExitOk);
    }
    std::size_t width = 3;
    for (const auto& r : records)
        width = std::max(width, DisplayText(r.Key).size());
    char line[512];
    std::snprintf(line, sizeof line, "%5s  %-*s  %10s  %10s  %-10s  %5s  %s\n", "index", static_cast<int>(width),
                  "key", "unpacked", "packed", "cipher", "type", "time stamp");
    TOutput::Print(line);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TRecordInfo& r = records[i];
        std::string date = FormatTimeStamp(r.TimeStamp);
        if (date.empty()) {
            char raw[40];
            std::snprintf(raw, sizeof raw, "(%g)", r.TimeStamp);
            date = raw;
        }
        const std::string key = DisplayText(r.Key);
        std::string padded = key + std::string(width - std::min(width, key.size()), ' ');
        std::snprintf(line, sizeof line, "%5zu  ", i);
        std::string text = line + padded;
        std::snprintf(line, sizeof line, "  %10u  %10u  %-10s  %5u  %s\n", static_cast<unsigned>(r.UnpackedSize),
                      static_cast<unsigned>(r.PackedSize), r.Encrypted ? "enciphered" : "plain",
                      static_cast<unsigned>(r.RecordType), date.c_str());
        TOutput::Print(text + line);
    }
    return FinishOutput(ExitOk);
}

