#pragma once
// A statement's answer as libpq holds it (every value as text), shared and read-only.
//
//   Result r = db.on(ctx).query(sql("SELECT id, nama FROM agamas"));
//   for (const auto& row : r) use(row[0].view(), row[1].is_null());
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

struct pg_result;

namespace cbt::component {

class Field {
 public:
  bool is_null() const;
  // The value's text ("" for NULL); NUL-terminated.
  const char* c_str() const;
  std::size_t size() const;
  std::string_view view() const { return {c_str(), size()}; }

 private:
  friend class Row;
  Field(const pg_result* r, int row, int col) : r_(r), row_(row), col_(col) {}
  const pg_result* r_;
  int row_, col_;
};

class Row {
 public:
  Row(const pg_result* r, int row) : r_(r), row_(row) {}
  Field operator[](std::size_t col) const { return Field(r_, row_, static_cast<int>(col)); }
  std::size_t size() const;

 private:
  const pg_result* r_;
  int row_;
};

class Result {
 public:
  Result() = default;
  // Takes ownership (PQclear when the last copy goes).
  explicit Result(pg_result* r);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t columns() const;
  std::string_view column_name(std::size_t col) const;
  // Rows an INSERT, UPDATE or DELETE touched (0 for other statements).
  std::int64_t affected_rows() const;
  // The command tag ("UPDATE 3", "COMMIT", "ROLLBACK").
  std::string_view command_status() const;
  Row operator[](std::size_t row) const { return Row(res_.get(), static_cast<int>(row)); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator(const pg_result* r, int i) : r_(r), i_(i) {}
    Row operator*() const { return Row(r_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const pg_result* r_;
    int i_;
  };
  iterator begin() const { return iterator(res_.get(), 0); }
  iterator end() const { return iterator(res_.get(), static_cast<int>(size())); }

 private:
  std::shared_ptr<pg_result> res_;
};

}  // namespace cbt::component
