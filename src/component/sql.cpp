/*
 * Turns the pieces collected by the builders into statement text and a matching list of values.
 * Select, Update and Delete assemble an Expr that still carries ? marks, and finish numbers them
 * in one last pass; Insert writes its $n directly. Marks and values are paired by position alone,
 * so each piece must append its text and its params together, in the order they appear in the
 * statement.
 */
#include "component/sql.hpp"

#include <stdexcept>

namespace cbt::component {

namespace {

// Walks a statement text and calls on_mark(pos, is_double) for every placeholder outside quoted
// literals and quoted identifiers; `??` is reported as a double mark.
template <class F>
void scan_marks(std::string_view text, F&& on_mark) {
  // Holds the character that opened the current quoted stretch, so a double quote inside '...'
  // does not end it.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same result
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '?') {
      bool dbl = i + 1 < text.size() && text[i + 1] == '?';
      on_mark(i, dbl);
      if (dbl) ++i;
    }
  }
}

void append_expr(std::string& text, std::vector<Param>& params, const Expr& e) {
  text += e.text;
  params.insert(params.end(), e.params.begin(), e.params.end());
}

void append_where(std::string& text, std::vector<Param>& params, const std::vector<Expr>& where) {
  if (where.empty()) return;
  text += " WHERE ";
  for (std::size_t i = 0; i < where.size(); ++i) {
    if (i) text += " AND ";
    // With several conditions, the parentheses keep an OR inside one of them from mixing with the
    // joining ANDs.
    if (where.size() > 1) text += '(';
    append_expr(text, params, where[i]);
    if (where.size() > 1) text += ')';
  }
}

}  // namespace

namespace detail {

Arg make_arg(const Select& sub) {
  Expr e = sub.as_expr();
  e.text = "(" + e.text + ")";
  return e;
}

Expr bind_expr(std::string_view text, std::vector<Arg> args) {
  Expr out;
  std::size_t next = 0, last = 0;
  scan_marks(text, [&](std::size_t pos, bool dbl) {
    if (dbl) return;
    if (next >= args.size()) throw std::logic_error("statement has more placeholders than values");
    auto& a = args[next++];
    if (auto* p = std::get_if<Param>(&a)) {
      out.text.append(text.substr(last, pos + 1 - last));
      out.params.push_back(std::move(*p));
    } else {
      auto& e = std::get<Expr>(a);
      // Stops before the ?, so the spliced text takes its place. Only the original text is
      // scanned, so marks inside the splice use up none of args; their values land in out.params
      // between those of the neighbouring marks.
      out.text.append(text.substr(last, pos - last));
      append_expr(out.text, out.params, e);
    }
    last = pos + 1;
  });
  if (next != args.size()) throw std::logic_error("statement has fewer placeholders than values");
  out.text.append(text.substr(last));
  return out;
}

}  // namespace detail

Stmt finish(const Expr& e) {
  Stmt s;
  s.sql.reserve(e.text.size() + 16);
  std::size_t n = 0, last = 0;
  scan_marks(e.text, [&](std::size_t pos, bool dbl) {
    s.sql.append(e.text, last, pos - last);
    if (dbl) {
      s.sql += '?';
      last = pos + 2;
      return;
    }
    s.sql += '$';
    s.sql += std::to_string(++n);
    last = pos + 1;
  });
  s.sql.append(e.text, last, std::string::npos);
  // Bound pieces already agree, but plain texts such as cols_, order_ or suffix_ are added without
  // binding; an unquoted single ? in one of them is caught here.
  if (n != e.params.size()) throw std::logic_error("statement placeholders and values disagree");
  if (n > kMaxParams) throw std::length_error("statement has more than 65535 parameters");
  s.params = e.params;
  return s;
}

std::string esc_like(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash itself is escaped too, or it would act as the escape for the character after
    // it: 50%_a becomes 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string_view sort_dir(std::string_view requested) {
  if (requested.size() == 4) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(requested[0]) == 'd' && lower(requested[1]) == 'e' && lower(requested[2]) == 's' &&
        lower(requested[3]) == 'c')
      return "DESC";
  }
  return "ASC";
}

std::string_view pick(std::string_view requested, std::initializer_list<std::string_view> allowed,
                      std::string_view fallback) {
  for (auto a : allowed)
    if (a == requested) return a;
  return fallback;
}

// ---------------------------------------------------------------- Select

Expr Select::as_expr() const {
  Expr e;
  auto& t = e.text;
  t = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  bool first = true;
  auto sep = [&] {
    if (!first) t += ", ";
    first = false;
  };
  std::size_t ce = 0;
  // Runs one step past the last plain column to emit expressions added after it. Stored indexes
  // never decrease because cols_ only grows, so one cursor is enough: columns a, b with an
  // expression at 1 give a, expression, b.
  for (std::size_t i = 0; i <= cols_.size(); ++i) {
    while (ce < col_exprs_.size() && col_exprs_[ce].first == i) {
      sep();
      append_expr(t, e.params, col_exprs_[ce++].second);
    }
    if (i < cols_.size()) {
      sep();
      t += cols_[i];
    }
  }
  if (first) t += '*';
  if (from_expr_) {
    t += " FROM ";
    append_expr(t, e.params, *from_expr_);
  } else if (!from_.empty()) {
    t += " FROM ";
    t += from_;
  }
  for (const auto& j : joins_) {
    t += ' ';
    append_expr(t, e.params, j);
  }
  append_where(t, e.params, where_);
  if (!group_.empty()) {
    t += " GROUP BY ";
    for (std::size_t i = 0; i < group_.size(); ++i) {
      if (i) t += ", ";
      t += group_[i];
    }
  }
  if (!having_.empty()) {
    t += " HAVING ";
    for (std::size_t i = 0; i < having_.size(); ++i) {
      if (i) t += " AND ";
      if (having_.size() > 1) t += '(';
      append_expr(t, e.params, having_[i]);
      if (having_.size() > 1) t += ')';
    }
  }
  if (!order_.empty()) {
    t += " ORDER BY ";
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) t += ", ";
      t += order_[i];
    }
  }
  // The value is pushed here, after those of WHERE and HAVING, because its mark follows theirs in
  // the text.
  if (limit_) {
    t += " LIMIT ?";
    e.params.push_back(std::to_string(*limit_));
  }
  if (offset_) {
    t += " OFFSET ?";
    e.params.push_back(std::to_string(*offset_));
  }
  if (!suffix_.empty()) {
    t += ' ';
    t += suffix_;
  }
  return e;
}

Stmt Select::build() const { return finish(as_expr()); }

// ---------------------------------------------------------------- Insert

Insert& Insert::row_params(std::vector<Param> row) {
  // Compares with the columns known at this moment, so the check applies only once they have been
  // set.
  if (!cols_.empty() && row.size() != cols_.size())
    throw std::logic_error("insert row has " + std::to_string(row.size()) + " values for " +
                           std::to_string(cols_.size()) + " columns");
  rows_.push_back(std::move(row));
  return *this;
}

namespace {

Stmt insert_rows(const std::string& table, const std::vector<std::string>& cols,
                 const std::vector<std::vector<Param>>& rows, std::size_t from, std::size_t to,
                 const std::string& suffix) {
  Stmt s;
  s.sql = "INSERT INTO " + table + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) s.sql += ", ";
    s.sql += cols[i];
  }
  s.sql += ") VALUES ";
  // Numbering starts at $1 in each statement and runs on across its rows: two rows of two give
  // ($1, $2), ($3, $4).
  std::size_t n = 0;
  s.params.reserve((to - from) * cols.size());
  for (std::size_t r = from; r < to; ++r) {
    if (r != from) s.sql += ", ";
    s.sql += '(';
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) s.sql += ", ";
      s.sql += '$';
      s.sql += std::to_string(++n);
      s.params.push_back(rows[r][c]);
    }
    s.sql += ')';
  }
  if (!suffix.empty()) {
    s.sql += ' ';
    s.sql += suffix;
  }
  return s;
}

}  // namespace

Stmt Insert::build() const {
  if (cols_.empty() || rows_.empty()) throw std::logic_error("insert into " + table_ + " without columns or rows");
  if (rows_.size() * cols_.size() > kMaxParams)
    throw std::length_error("insert into " + table_ + " exceeds 65535 parameters; use chunks()");
  return insert_rows(table_, cols_, rows_, 0, rows_.size(), suffix_);
}

std::vector<Stmt> Insert::chunks(std::size_t max_params) const {
  if (cols_.empty() || rows_.empty()) throw std::logic_error("insert into " + table_ + " without columns or rows");
  if (max_params > kMaxParams) max_params = kMaxParams;
  // Rounds down so that no row is split. With 4 columns and 65535 parameters, per is 16383, and
  // 40000 rows make statements of 16383, 16383 and 7234 rows.
  std::size_t per = max_params / cols_.size();
  if (per == 0) throw std::length_error("insert into " + table_ + " has more columns than parameters allowed");
  std::vector<Stmt> out;
  for (std::size_t from = 0; from < rows_.size(); from += per)
    out.push_back(insert_rows(table_, cols_, rows_, from, std::min(rows_.size(), from + per), suffix_));
  return out;
}

// ---------------------------------------------------------------- Update / Delete

Stmt Update::build() const {
  if (sets_.empty()) throw std::logic_error("update of " + table_ + " sets nothing");
  Expr e;
  e.text = "UPDATE " + table_ + " SET ";
  // Values are gathered in the order SET, FROM, WHERE, the same as the clauses; moving one without
  // the other would bind values to the wrong marks.
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    if (i) e.text += ", ";
    append_expr(e.text, e.params, sets_[i]);
  }
  if (from_) {
    e.text += " FROM ";
    append_expr(e.text, e.params, *from_);
  }
  append_where(e.text, e.params, where_);
  if (!suffix_.empty()) {
    e.text += ' ';
    e.text += suffix_;
  }
  return finish(e);
}

Stmt Delete::build() const {
  Expr e;
  e.text = "DELETE FROM " + table_;
  // Without conditions this adds nothing, and the statement deletes every row of the table.
  append_where(e.text, e.params, where_);
  if (!suffix_.empty()) {
    e.text += ' ';
    e.text += suffix_;
  }
  return finish(e);
}

}  // namespace cbt::component
