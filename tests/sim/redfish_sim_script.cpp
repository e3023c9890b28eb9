/*
 * Parses a JSON script that maps "METHOD /path" keys to lists of answers, hands out each key's
 * answers in turn, and can keep how far each list has got in a state file. parse builds sequences_
 * through parse_answer and rejects the whole script on the first bad key or field. next matches
 * the exact key under mutex_, returns the current answer and moves on unless it is already at the
 * last one. keep_positions must come after parse, because parse stores every sequence with its
 * position at 0 and would overwrite loaded positions. Once a state file is named, every move is
 * written back whole by save_positions_locked.
 */
#include "redfish_sim_script.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace quon::sim {
namespace {

// Checks each field's type and range and copies it into `answer`; fields left out keep
// ScriptedAnswer's defaults. An unknown key, or a known key with a wrong type or range, falls
// through to the "bad field" error, so {"status": "two"} and {"status": 700} are both refused.
bool parse_answer(const cJSON* item, ScriptedAnswer& answer, std::string& error) {
    if (!cJSON_IsObject(item)) {
        error = "an answer is not an object";
        return false;
    }
    bool has_length = false;
    const cJSON* field = nullptr;
    cJSON_ArrayForEach(field, item) {
        // Inside an object cJSON sets the member name on every child, so this is the JSON key.
        const std::string key = field->string;
        if (key == "status" && cJSON_IsNumber(field) && field->valueint >= 100 &&
            field->valueint <= 599) {
            answer.status = field->valueint;
        } else if (key == "headers" && cJSON_IsObject(field)) {
            const cJSON* header = nullptr;
            cJSON_ArrayForEach(header, field) {
                if (!cJSON_IsString(header)) {
                    error = "header values must be texts";
                    return false;
                }
                answer.headers.emplace_back(header->string, header->valuestring);
            }
        } else if (key == "body" && cJSON_IsString(field)) {
            answer.body = field->valuestring;
        } else if (key == "body" && !cJSON_IsNull(field)) {
            char* text = cJSON_PrintUnformatted(field);
            answer.body = text ? text : "";
            cJSON_free(text);
        } else if (key == "drop" && cJSON_IsBool(field)) {
            answer.drop = cJSON_IsTrue(field);
        } else if (key == "delay_ms" && cJSON_IsNumber(field) && field->valueint >= 0) {
            answer.delay_ms = field->valueint;
        } else if (key == "silent" && cJSON_IsBool(field)) {
            answer.silent = cJSON_IsTrue(field);
        } else if (key == "trickle_ms" && cJSON_IsNumber(field) && field->valuedouble >= 1 &&
                   field->valuedouble <= 3600.0 * 1000) {
            answer.trickle_ms = static_cast<int>(field->valuedouble);
        } else if (key == "announced_length" && cJSON_IsNumber(field) && field->valuedouble >= 1 &&
                   field->valuedouble <= 1e15) {
            answer.announced_length = static_cast<std::uint64_t>(field->valuedouble);
            has_length = true;
        } else {
            error = "bad field \"" + key + "\"";
            return false;
        }
    }
    // This runs after the loop because the fields may come in any order.
    if (has_length && answer.trickle_ms == 0) {
        error = "\"announced_length\" needs \"trickle_ms\"";
        return false;
    }
    // Each of the three kinds counts 1, so silent plus drop sums to 2 and is refused. delay_ms may
    // go with any of them.
    if ((answer.silent ? 1 : 0) + (answer.drop ? 1 : 0) + (answer.trickle_ms > 0 ? 1 : 0) > 1) {
        error = "\"silent\", \"drop\" and \"trickle_ms\" exclude each other";
        return false;
    }
    return true;
}

}  // namespace

// Builds sequences_ key by key. If a key appears twice, the later list replaces the earlier one.
// On failure the keys parsed before the error stay in sequences_.
bool Script::parse(const std::string& text, std::string& error) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
        cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!cJSON_IsObject(root.get())) {
        error = "the script is not a JSON object";
        return false;
    }
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, root.get()) {
        const std::string key = entry->string;
        // "GET /x" passes. "/x" has no blank, " /x" has its blank at 0, and "GET x" has no '/'
        // after the blank, so each is refused. Only the first blank is looked at, and the method
        // text is not checked further.
        const auto blank = key.find(' ');
        if (blank == std::string::npos || blank == 0 || key.size() <= blank + 1 ||
            key[blank + 1] != '/') {
            error = "\"" + key + "\": keys are \"METHOD /path\"";
            return false;
        }
        if (!cJSON_IsArray(entry) || cJSON_GetArraySize(entry) == 0) {
            error = "\"" + key + "\": needs a non-empty list of answers";
            return false;
        }
        Sequence sequence;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, entry) {
            ScriptedAnswer answer;
            if (!parse_answer(item, answer, error)) {
                // error already holds parse_answer's message, which gets the key put in front of
                // it.
                error = "\"" + key + "\": " + error;
                return false;
            }
            sequence.answers.push_back(std::move(answer));
        }
        sequences_[key] = std::move(sequence);
    }
    return true;
}

// Example with answers A, B, C: calls return A, B, C, C, C. The answer is copied under the lock
// before the position moves, so concurrent callers each get their own position.
std::optional<ScriptedAnswer> Script::next(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sequences_.find(method + " " + path);
    if (it == sequences_.end()) return std::nullopt;
    Sequence& s = it->second;
    const ScriptedAnswer answer = s.answers[s.next];
    // Staying on the last index is what makes the last answer repeat. The state file is rewritten
    // only when a position actually changed.
    if (s.next + 1 < s.answers.size()) {
        ++s.next;
        if (!state_file_.empty()) save_positions_locked();
    }
    return answer;
}

// state_file_ is set before the file is read. A first start with no file therefore still gets its
// positions saved on the first move.
bool Script::keep_positions(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_file_ = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;  // a first start: every sequence at its beginning
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.str().c_str()),
                                                         cJSON_Delete);
    if (!cJSON_IsObject(root.get())) {
        error = path + ": the script state is not a JSON object";
        return false;
    }
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, root.get()) {
        auto it = sequences_.find(entry->string);
        // Keys of the saved state that this script lacks are ignored; keys the state lacks keep
        // position 0.
        if (it == sequences_.end()) continue;  // a key of another script
        // A non-number or negative position stops the load. Entries applied before it stay
        // applied.
        if (!cJSON_IsNumber(entry) || entry->valuedouble < 0) {
            error = path + ": \"" + std::string(entry->string) + "\" is not a position";
            return false;
        }
        // parse refuses empty lists, so size() - 1 never wraps. A saved 7 for a three-answer list
        // becomes 2, its last answer; a saved 1.8 is truncated to 1.
        const std::size_t last = it->second.answers.size() - 1;
        it->second.next = std::min(static_cast<std::size_t>(entry->valuedouble), last);
    }
    return true;
}

// Written to a new file that then replaces the old one, so that a service
// started meanwhile never reads half a state.
void Script::save_positions_locked() {
    // mutex_ must already be held (next holds it), since every sequence's position is read. Every
    // key is written, including ones never asked for, whose position stays 0.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_CreateObject(), cJSON_Delete);
    for (const auto& [key, sequence] : sequences_) {
        cJSON_AddNumberToObject(root.get(), key.c_str(), static_cast<double>(sequence.next));
    }
    char* printed = cJSON_PrintUnformatted(root.get());
    // If printing fails nothing is written and the old file keeps the last saved positions.
    if (printed == nullptr) return;
    const std::string text = printed;
    cJSON_free(printed);
    const std::string temporary = state_file_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // The close result is folded in too. Only a complete write followed by a good close lets
        // the rename replace the old state.
        ok = ::close(fd) == 0 && ok;
    }
    // A failure is only reported on stderr; next still returns its answer and the positions in
    // memory have moved on.
    if (!ok || ::rename(temporary.c_str(), state_file_.c_str()) != 0) {
        std::fprintf(stderr, "redfish-sim: cannot write the script state %s\n",
                     state_file_.c_str());
    }
}

}  // namespace quon::sim
