// The outcome of loading a document from a file: the record, or the system's
// error that kept the file from being read.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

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
    // The system's description of the error ("No such file or directory").
    std::string error_text() const { return error_.message(); }

  private:
    std::optional<T> value_;
    std::error_code error_;
};

}  // namespace quon
