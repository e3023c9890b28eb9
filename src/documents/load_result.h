// The outcome of loading a document from a file: the record, or the system's
// error that kept the file from being read, or where the document broke
// before its root element was complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "documents/document_break.h"

namespace quon {

template <typename T>
class LoadResult {
  public:
    static LoadResult success(T value) {
        LoadResult r;
        r.value_ = std::move(value);
        return r;
    }
    static LoadResult failure(std::error_code error) {
        LoadResult r;
        r.error_ = error;
        return r;
    }

    // A document cut short, or broken inside, before its root element ended,
    // or one beyond the reader's limits or not read because the run is
    // ending: what was read of it is no record at all.
    static LoadResult broken(std::string where, BreakKind kind = BreakKind::Broken) {
        LoadResult r;
        r.error_ = std::make_error_code(std::errc::bad_message);
        r.broken_at_ = std::move(where);
        r.break_kind_ = kind;
        return r;
    }

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    // The record, or `fallback` when the load failed.
    T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

    const std::error_code& error() const { return error_; }
    // The system's description of the error ("No such file or directory"),
    // or what a broken document is and where it broke.
    std::string error_text() const {
        return is_broken() ? "the document " + describe_break(break_kind_, broken_at_)
                           : error_.message();
    }

    bool is_broken() const { return !broken_at_.empty(); }
    // The line, column and message of the break; empty unless broken.
    const std::string& broken_at() const { return broken_at_; }
    BreakKind break_kind() const { return break_kind_; }
    // What the broken document is, to follow its name: "is cut short at "
    // and where, with `where` as the caller escapes it.
    std::string fault(std::string_view where) const { return describe_break(break_kind_, where); }

  private:
    std::optional<T> value_;
    std::error_code error_;
    std::string broken_at_;
    BreakKind break_kind_ = BreakKind::Broken;
};

}  // namespace quon
