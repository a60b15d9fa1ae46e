// Number formats: the text a numeric cell shows. Rounding works on the 15 significant decimal
// digits a spreadsheet keeps and goes half away from zero (2.5 with "0" shows 3, where printf's
// "%.0f" gives 2).
//
// Supported: General; the sections positive;negative;zero;text and the conditions [<n] [<=n] [>n]
// [>=n] [=n] [<>n] of the first two, chosen as ECMA-376 and the spreadsheet programs choose them
// (sections_of below; a text cell shows through the text section); digit placeholders 0 # ?;
// decimal point; thousands separator and trailing-comma scaling; percent; scientific E+/E-; quoted
// and escaped literals; _x (a space) and *x (fill, dropped); [$sym-locale] currency symbols;
// colours and locales in brackets are read and dropped (a locale's separators are not applied, as
// in Excel); @ (a number shows as General). Dates and times from serial days: y yy yyyy, m mm mmm
// mmmm mmmmm, d dd ddd dddd, h hh, m mm as minutes after an hour or before seconds, s ss, .0 .00
// .000 fractions of seconds, [h] [m] [s] elapsed, AM/PM and A/P; English month and day names
// whatever the locale code says. Fractions ("# ?/?") are shown as General. Negative or too large
// serials under a date format show as General; the ISO text of a date cell (type "d") shows
// through a date format from its calendar date, whichever serial it would have.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "util/strings.hpp"
#include "reader/xlsx/workbook.hpp"

namespace cbt::reader::xlsx {
namespace {

enum class Tok {
  Literal,
  Digit0,
  DigitHash,
  DigitQ,
  Point,
  Comma,
  Percent,
  Exp,
  Text,
  General,
  Year,
  MonthOrMinute,
  Day,
  Hour,
  Second,
  AmPm,
  SubSec,
  ElapsedH,
  ElapsedM,
  ElapsedS,
  Fraction,
  Minute,
};

struct Token {
  Tok kind;
  std::string text;  // literal text; for AmPm the code as written
  int len = 1;       // run length of date letters; for Exp 1 = "E+", 0 = "E-"
};

bool iequals_at(std::string_view s, std::size_t i, std::string_view word) {
  return s.size() - i >= word.size() && util::IEqualsAscii(s.substr(i, word.size()), word);
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

std::vector<std::string_view> split_sections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false, bracket = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

void add_literal(std::vector<Token>& out, std::string_view text) {
  if (!out.empty() && out.back().kind == Tok::Literal)
    out.back().text.append(text);
  else
    out.push_back({Tok::Literal, std::string(text)});
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto run = [&](char letter) {
    int n = 0;
    while (i < s.size() && util::LowerAscii(s[i]) == letter) ++i, ++n;
    return n;
  };
  while (i < s.size()) {
    char c = s[i];
    char lc = util::LowerAscii(c);
    if (c == '"') {
      std::size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();
      add_literal(out, s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\') {
      ++i;
      if (i < s.size()) {
        std::size_t n = utf8_char_len(s, i);
        add_literal(out, s.substr(i, n));
        i += n;
      }
    } else if (c == '_') {
      i += 1;
      if (i < s.size()) i += utf8_char_len(s, i);
      add_literal(out, " ");
    } else if (c == '*') {
      i += 1;
      if (i < s.size()) i += utf8_char_len(s, i);
    } else if (c == '[') {
      std::size_t end = s.find(']', i + 1);
      if (end == std::string_view::npos) end = s.size();
      std::string_view in = s.substr(i + 1, end - i - 1);
      i = end + 1;
      if (!in.empty() && in[0] == '$') {
        std::string_view sym = in.substr(1, in.find('-') == std::string_view::npos ? in.size() - 1 : in.find('-') - 1);
        if (!sym.empty()) add_literal(out, sym);
        continue;
      }
      if (!in.empty()) {
        char first = util::LowerAscii(in[0]);
        bool same = std::all_of(in.begin(), in.end(), [&](char x) { return util::LowerAscii(x) == first; });
        if (same && first == 'h') out.push_back({Tok::ElapsedH, {}, static_cast<int>(in.size())});
        if (same && first == 'm') out.push_back({Tok::ElapsedM, {}, static_cast<int>(in.size())});
        if (same && first == 's') out.push_back({Tok::ElapsedS, {}, static_cast<int>(in.size())});
      }
      // Colours, conditions and other bracket codes change nothing in the text.
    } else if (c == '0') {
      out.push_back({Tok::Digit0}), ++i;
    } else if (c == '#') {
      out.push_back({Tok::DigitHash}), ++i;
    } else if (c == '?') {
      out.push_back({Tok::DigitQ}), ++i;
    } else if (c == '.') {
      out.push_back({Tok::Point}), ++i;
    } else if (c == ',') {
      out.push_back({Tok::Comma}), ++i;
    } else if (c == '%') {
      out.push_back({Tok::Percent}), ++i;
    } else if (c == '@') {
      out.push_back({Tok::Text}), ++i;
    } else if (c == '/') {
      out.push_back({Tok::Fraction, "/"}), ++i;
    } else if (lc == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      out.push_back({Tok::Exp, {}, s[i + 1] == '+' ? 1 : 0});
      i += 2;
    } else if (iequals_at(s, i, "general")) {
      out.push_back({Tok::General});
      i += 7;
    } else if (iequals_at(s, i, "am/pm")) {
      out.push_back({Tok::AmPm, std::string(s.substr(i, 5))});
      i += 5;
    } else if (iequals_at(s, i, "a/p")) {
      out.push_back({Tok::AmPm, std::string(s.substr(i, 3))});
      i += 3;
    } else if (lc == 'y') {
      out.push_back({Tok::Year, {}, run('y')});
    } else if (lc == 'm') {
      out.push_back({Tok::MonthOrMinute, {}, run('m')});
    } else if (lc == 'd') {
      out.push_back({Tok::Day, {}, run('d')});
    } else if (lc == 'h') {
      out.push_back({Tok::Hour, {}, run('h')});
    } else if (lc == 's') {
      out.push_back({Tok::Second, {}, run('s')});
    } else {
      std::size_t n = utf8_char_len(s, i);
      add_literal(out, s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_date_token(Tok k) {
  switch (k) {
    case Tok::Year:
    case Tok::MonthOrMinute:
    case Tok::Day:
    case Tok::Hour:
    case Tok::Second:
    case Tok::AmPm:
    case Tok::ElapsedH:
    case Tok::ElapsedM:
    case Tok::ElapsedS:
      return true;
    default:
      return false;
  }
}

// ---- decimal digits -------------------------------------------------------------------------

// x (>= 0) as 15 significant digits: value = 0.d1d2d3... * 10^point (point = digits before the
// decimal point; may be <= 0). Zero has no digits.
struct Dec {
  std::string digits;
  int point = 0;
};

Dec to_dec(double x) {
  Dec d;
  if (x == 0) return d;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", x);
  const char* e = std::strchr(buf, 'e');
  for (const char* p = buf; p < e; ++p)
    if (*p >= '0' && *p <= '9') d.digits += *p;
  d.point = std::atoi(e + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
  return d;
}

// Rounds half away from zero to `frac` decimals; gives the integer digits (no leading zeros, empty
// for zero) and exactly `frac` fraction digits.
void round_dec(Dec d, int frac, std::string& int_part, std::string& frac_part) {
  int keep = d.point + frac;  // digits kept
  if (keep < static_cast<int>(d.digits.size())) {
    bool up = keep >= 0 && d.digits[static_cast<std::size_t>(keep)] >= '5';
    if (keep < 0) {
      d.digits.clear();
    } else {
      d.digits.resize(static_cast<std::size_t>(keep));
      if (up) {
        int k = keep - 1;
        while (k >= 0 && d.digits[static_cast<std::size_t>(k)] == '9') d.digits[static_cast<std::size_t>(k--)] = '0';
        if (k >= 0)
          d.digits[static_cast<std::size_t>(k)]++;
        else
          d.digits.insert(d.digits.begin(), '1'), d.point++;
      }
    }
    if (keep == 0 && !up) d.digits.clear();
  }
  int_part.clear();
  frac_part.clear();
  auto digit_at = [&](int k) -> char {  // k: index into digits
    return (k >= 0 && k < static_cast<int>(d.digits.size())) ? d.digits[static_cast<std::size_t>(k)] : '0';
  };
  if (!d.digits.empty())
    for (int k = 0; k < d.point; ++k) int_part += digit_at(k);
  while (!int_part.empty() && int_part[0] == '0') int_part.erase(0, 1);
  for (int k = 0; k < frac; ++k) frac_part += d.digits.empty() ? '0' : digit_at(d.point + k);
}

std::string general(double x) {
  if (x == 0 || !std::isfinite(x)) return x == 0 ? "0" : "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  std::string s = buf;
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

bool is_digit_tok(Tok k) { return k == Tok::Digit0 || k == Tok::DigitHash || k == Tok::DigitQ; }

// Fills integer placeholders right to left; the leftmost also takes any further digits.
std::string integer_text(const std::vector<Token>& t, std::size_t begin, std::size_t end, const std::string& digits,
                         bool thousands) {
  std::vector<std::size_t> ph;
  for (std::size_t i = begin; i < end; ++i)
    if (is_digit_tok(t[i].kind)) ph.push_back(i);
  std::vector<std::string> fill(end - begin);
  int n = static_cast<int>(digits.size());
  int k = n - 1;
  for (std::size_t j = ph.size(); j-- > 0;) {
    std::size_t i = ph[j];
    std::string& f = fill[i - begin];
    if (k >= 0)
      f = digits[static_cast<std::size_t>(k--)];
    else if (t[i].kind == Tok::Digit0)
      f = "0";
    else if (t[i].kind == Tok::DigitQ)
      f = " ";
    if (j == 0 && k >= 0) f = digits.substr(0, static_cast<std::size_t>(k + 1)) + f;
  }
  if (thousands && !ph.empty()) {
    // The grouped number stands where the first placeholder is.
    std::string run;
    for (std::size_t i : ph) run += fill[i - begin];
    std::size_t first_digit = run.find_first_not_of(' ');
    std::string lead = run.substr(0, first_digit == std::string::npos ? run.size() : first_digit);
    std::string num = first_digit == std::string::npos ? "" : run.substr(first_digit);
    std::string grouped;
    for (std::size_t i = 0; i < num.size(); ++i) {
      if (i > 0 && (num.size() - i) % 3 == 0) grouped += ',';
      grouped += num[i];
    }
    for (std::size_t i : ph) fill[i - begin].clear();
    fill[ph[0] - begin] = lead + grouped;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    switch (t[i].kind) {
      case Tok::Literal:
        out += t[i].text;
        break;
      case Tok::Percent:
        out += '%';
        break;
      default:
        out += fill[i - begin];
    }
  }
  return out;
}

std::string fraction_text(const std::vector<Token>& t, std::size_t begin, std::size_t end, const std::string& digits) {
  std::vector<std::size_t> ph;
  for (std::size_t i = begin; i < end; ++i)
    if (is_digit_tok(t[i].kind)) ph.push_back(i);
  std::vector<std::string> fill(end - begin);
  for (std::size_t j = 0; j < ph.size(); ++j) fill[ph[j] - begin] = digits[j];
  // Trailing zeros under # vanish and under ? become spaces.
  for (std::size_t j = ph.size(); j-- > 0;) {
    std::size_t i = ph[j];
    if (t[i].kind == Tok::Digit0 || digits[j] != '0') break;
    fill[i - begin] = t[i].kind == Tok::DigitQ ? " " : "";
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (t[i].kind == Tok::Literal)
      out += t[i].text;
    else if (t[i].kind == Tok::Percent)
      out += '%';
    else
      out += fill[i - begin];
  }
  return out;
}

std::string format_numeric(double x, const std::vector<Token>& t) {
  std::size_t n = t.size();
  std::size_t point = n, exp = n;
  int percent = 0;
  bool has_digits = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i].kind == Tok::Point && point == n && exp == n) point = i;
    if (t[i].kind == Tok::Exp && exp == n) exp = i;
    if (t[i].kind == Tok::Percent) ++percent;
    if (is_digit_tok(t[i].kind)) has_digits = true;
    if (t[i].kind == Tok::Fraction) return general(x);
  }
  if (!has_digits) {
    std::string out;
    for (const auto& tok : t) {
      if (tok.kind == Tok::Literal) out += tok.text;
      if (tok.kind == Tok::Percent) out += '%';
      if (tok.kind == Tok::General || tok.kind == Tok::Text) out += general(x * std::pow(100.0, percent));
    }
    return out;
  }
  std::size_t int_end = std::min(point, exp);
  std::size_t frac_end = exp;
  // Thousands separator: a comma with digit placeholders on both sides; commas after the last
  // integer placeholder, or after the last placeholder of the decimals ("0.0,\"K\""), scale by 1000
  // each.
  bool thousands = false;
  int scale = 0;
  {
    std::size_t last_digit = n, last_decimal = n;
    for (std::size_t i = 0; i < frac_end; ++i)
      if (is_digit_tok(t[i].kind)) (i < int_end ? last_digit : last_decimal) = i;
    for (std::size_t i = 0; i < frac_end; ++i) {
      if (t[i].kind != Tok::Comma) continue;
      if (i < int_end ? (last_digit != n && i > last_digit) : (last_decimal != n && i > last_decimal))
        ++scale;
      else if (i > 0 && i < int_end)
        thousands = true;
    }
  }
  int int_ph = 0, frac_ph = 0, exp_zeros = 0;
  bool int_hash = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit_tok(t[i].kind)) continue;
    if (i < int_end) {
      ++int_ph;
      if (t[i].kind == Tok::DigitHash) int_hash = true;
    } else if (i < frac_end) {
      ++frac_ph;
    } else if (t[i].kind == Tok::Digit0) {
      ++exp_zeros;
    }
  }
  x *= std::pow(100.0, percent);
  x /= std::pow(1000.0, scale);
  std::string int_digits, frac_digits, exp_text;
  if (exp < n) {
    Dec d = to_dec(x);
    int width = std::max(int_ph, 1);
    int e = 0;
    if (!d.digits.empty()) {
      int lead = d.point - 1;  // exponent of the leading digit
      if (int_hash && int_ph > 1)
        e = static_cast<int>(std::floor(static_cast<double>(lead) / int_ph)) * int_ph;
      else
        e = lead - (width - 1);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      Dec m = d;
      m.point -= e;
      round_dec(m, frac_ph, int_digits, frac_digits);
      if (static_cast<int>(int_digits.size()) <= width || d.digits.empty()) break;
      e += (int_hash && int_ph > 1) ? int_ph : 1;
    }
    std::string ed = std::to_string(std::abs(e));
    while (static_cast<int>(ed.size()) < exp_zeros) ed.insert(ed.begin(), '0');
    exp_text = std::string("E") + (e < 0 ? "-" : (t[exp].len == 1 ? "+" : "")) + ed;
  } else {
    round_dec(to_dec(x), frac_ph, int_digits, frac_digits);
  }
  std::string out;
  if (int_ph == 0) {
    for (std::size_t i = 0; i < int_end; ++i) {
      if (t[i].kind == Tok::Literal) out += t[i].text;
      if (t[i].kind == Tok::Percent) out += '%';
    }
    out += int_digits;
  } else {
    out += integer_text(t, 0, int_end, int_digits, thousands);
  }
  if (point < frac_end) {
    out += '.';
    out += fraction_text(t, point + 1, frac_end, frac_digits);
  }
  if (exp < n) {
    out += exp_text;
    for (std::size_t i = exp + 1; i < n; ++i) {
      if (t[i].kind == Tok::Literal) out += t[i].text;
      if (t[i].kind == Tok::Percent) out += '%';
    }
  }
  return out;
}

// ---- dates ------------------------------------------------------------------------------------

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string pad2(long long v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// A date format's tokens, ready to write: fractions of seconds resolved, "m" read as month or
// minute.
struct DateFormat {
  std::vector<Token> t;
  int subsec = 0;  // digits of the fraction of seconds shown
  bool has_time = false, ampm = false;
};

DateFormat prepare_date(std::vector<Token> t) {
  DateFormat f;
  // Fractions of seconds: a point followed by zeros.
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Tok::Point || t[i + 1].kind != Tok::Digit0) continue;
    std::size_t j = i + 1;
    int len = 0;
    while (j < t.size() && t[j].kind == Tok::Digit0) ++j, ++len;
    len = std::min(len, 3);
    t[i] = {Tok::SubSec, {}, len};
    t.erase(t.begin() + static_cast<long>(i) + 1, t.begin() + static_cast<long>(j));
    f.subsec = std::max(f.subsec, len);
  }
  for (const auto& tok : t) {
    if (tok.kind == Tok::Hour || tok.kind == Tok::Second || tok.kind == Tok::SubSec || tok.kind == Tok::ElapsedH ||
        tok.kind == Tok::ElapsedM || tok.kind == Tok::ElapsedS || tok.kind == Tok::AmPm)
      f.has_time = true;
    if (tok.kind == Tok::AmPm) f.ampm = true;
  }
  // Month or minute: minutes right after an hour, or right before seconds (literals between count
  // for nothing).
  {
    std::vector<std::size_t> dt;
    for (std::size_t i = 0; i < t.size(); ++i)
      if (is_date_token(t[i].kind) || t[i].kind == Tok::SubSec) dt.push_back(i);
    for (std::size_t j = 0; j < dt.size(); ++j) {
      Token& tok = t[dt[j]];
      if (tok.kind != Tok::MonthOrMinute) continue;
      bool after_hour = j > 0 && (t[dt[j - 1]].kind == Tok::Hour || t[dt[j - 1]].kind == Tok::ElapsedH);
      bool before_sec = j + 1 < dt.size() && (t[dt[j + 1]].kind == Tok::Second || t[dt[j + 1]].kind == Tok::ElapsedS);
      if (after_hour || before_sec) tok.kind = Tok::Minute;
    }
  }
  f.t = std::move(t);
  return f;
}

long long units_of(const DateFormat& f) {
  long long units = 1;
  for (int i = 0; i < f.subsec; ++i) units *= 10;
  return units;
}

// What a date format shows of one moment.
struct Moment {
  long long day = 0;  // serial days, for the elapsed [h] [m] [s]
  int y = 0, mo = 0, d = 0;
  long long weekday = 0;
  long long hh = 0, mi = 0, ss = 0, sub = 0;
};

void set_time(Moment& m, long long u, long long units) {
  const long long secs = u / units;
  m.sub = u % units;
  m.hh = secs / 3600, m.mi = secs / 60 % 60, m.ss = secs % 60;
}

void set_civil(Moment& m, long long z) {
  civil_from_days(z, m.y, m.mo, m.d);
  m.weekday = ((z % 7) + 11) % 7;  // 1970-01-01 was a Thursday
}

std::string write_date(const DateFormat& f, const Moment& m, double v);

std::string format_date(double v, std::vector<Token> tokens, bool date1904) {
  if (v < 0 || v >= 2958466.0) return general(v);
  const DateFormat f = prepare_date(std::move(tokens));
  const long long units = units_of(f);
  const long long per_day = 86400LL * units;
  Moment m;
  m.day = static_cast<long long>(std::floor(v));
  long long u = f.has_time ? std::llround((v - static_cast<double>(m.day)) * static_cast<double>(per_day)) : 0;
  if (u >= per_day) ++m.day, u -= per_day;
  set_time(m, u, units);
  if (date1904) {
    set_civil(m, m.day + (-24107));  // 1904-01-01 is 24107 days before 1970-01-01
  } else if (m.day == 60) {
    m.y = 1900, m.mo = 2, m.d = 29;  // the leap day that serial numbers count though it never was
    m.weekday = 3;
  } else {
    set_civil(m, m.day - 25569 + (m.day < 60 ? 1 : 0));  // 25569 = serial of 1970-01-01
  }
  return write_date(f, m, v);
}

std::string write_date(const DateFormat& f, const Moment& m, double v) {
  const long long day = m.day, hh = m.hh, mi = m.mi, ss = m.ss, sub = m.sub;
  const int y = m.y, mo = m.mo, d = m.d;
  const long long weekday = m.weekday;
  const bool ampm = f.ampm;
  const int subsec = f.subsec;
  const auto& t = f.t;
  std::string out;
  for (const auto& tok : t) {
    switch (tok.kind) {
      case Tok::Literal:
        out += tok.text;
        break;
      case Tok::Minute:
        out += tok.len >= 2 ? pad2(mi) : std::to_string(mi);
        break;
      case Tok::Year:
        out += tok.len <= 2 ? pad2(y % 100) : std::to_string(y);
        break;
      case Tok::MonthOrMinute:
        if (tok.len == 1)
          out += std::to_string(mo);
        else if (tok.len == 2)
          out += pad2(mo);
        else if (tok.len == 3)
          out += std::string(kMonths[mo - 1]).substr(0, 3);
        else if (tok.len == 5)
          out += kMonths[mo - 1][0];
        else
          out += kMonths[mo - 1];
        break;
      case Tok::Day:
        if (tok.len == 1)
          out += std::to_string(d);
        else if (tok.len == 2)
          out += pad2(d);
        else if (tok.len == 3)
          out += std::string(kDays[weekday]).substr(0, 3);
        else
          out += kDays[weekday];
        break;
      case Tok::Hour: {
        long long h = hh;
        if (ampm) h = h % 12 == 0 ? 12 : h % 12;
        out += tok.len >= 2 ? pad2(h) : std::to_string(h);
        break;
      }
      case Tok::Second:
        out += tok.len >= 2 ? pad2(ss) : std::to_string(ss);
        break;
      case Tok::SubSec: {
        std::string s = std::to_string(sub);
        while (static_cast<int>(s.size()) < subsec) s.insert(s.begin(), '0');
        out += '.';
        out += s.substr(0, static_cast<std::size_t>(tok.len));
        break;
      }
      case Tok::AmPm: {
        bool pm = hh >= 12;
        if (tok.text.size() == 3)
          out += (tok.text[0] == 'a' || tok.text[0] == 'p') ? (pm ? "p" : "a") : (pm ? "P" : "A");
        else
          out += (tok.text[0] == 'a' || tok.text[0] == 'p') ? (pm ? "pm" : "am") : (pm ? "PM" : "AM");
        break;
      }
      case Tok::ElapsedH: {
        long long total = day * 24 + hh;
        out += tok.len >= 2 ? pad2(total) : std::to_string(total);
        break;
      }
      case Tok::ElapsedM: {
        long long total = (day * 24 + hh) * 60 + mi;
        out += tok.len >= 2 ? pad2(total) : std::to_string(total);
        break;
      }
      case Tok::ElapsedS: {
        long long total = ((day * 24 + hh) * 60 + mi) * 60 + ss;
        out += tok.len >= 2 ? pad2(total) : std::to_string(total);
        break;
      }
      case Tok::Digit0:
        out += '0';
        break;
      case Tok::DigitHash:
        out += '#';
        break;
      case Tok::DigitQ:
        out += '?';
        break;
      case Tok::Point:
        out += '.';
        break;
      case Tok::Comma:
        out += ',';
        break;
      case Tok::Percent:
        out += '%';
        break;
      case Tok::Fraction:
        out += '/';
        break;
      case Tok::Exp:
        out += tok.len == 1 ? "E+" : "E-";
        break;
      case Tok::General:
      case Tok::Text:
        out += general(v);
        break;
    }
  }
  return out;
}


// Civil date to days since 1970-01-01 (proleptic Gregorian), the inverse of civil_from_days.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `n` decimal digits at the front of s, consumed; nullopt when they are not there.
std::optional<int> take_digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string_view builtin_format(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "General";
  }
}

namespace {

bool is_general(std::string_view code) { return code.empty() || (code.size() == 7 && iequals_at(code, 0, "general")); }

// ---- sections and their conditions ---------------------------------------------------------

// A section's condition ("[<60]", "[>=-1.5]", "[<>0]"), or the one a section without its own
// takes by its place.
enum class Op { None, Lt, Le, Gt, Ge, Eq, Ne };
struct Condition {
  Op op = Op::None;
  double limit = 0;
};

bool holds(const Condition& c, double v) {
  switch (c.op) {
    case Op::None: return true;
    case Op::Lt: return v < c.limit;
    case Op::Le: return v <= c.limit;
    case Op::Gt: return v > c.limit;
    case Op::Ge: return v >= c.limit;
    case Op::Eq: return v == c.limit;
    case Op::Ne: return v != c.limit;
  }
  return true;
}

// The first condition a section names in brackets, outside quotes; None when it names none or its
// number cannot be read.
Condition condition_of(std::string_view section) {
  bool quoted = false;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const std::size_t end = section.find(']', i + 1);
      if (end == std::string_view::npos) return {};
      std::string_view in = section.substr(i + 1, end - i - 1);
      i = end;
      Condition out;
      if (in.starts_with("<=")) out.op = Op::Le, in.remove_prefix(2);
      else if (in.starts_with(">=")) out.op = Op::Ge, in.remove_prefix(2);
      else if (in.starts_with("<>")) out.op = Op::Ne, in.remove_prefix(2);
      else if (in.starts_with("<")) out.op = Op::Lt, in.remove_prefix(1);
      else if (in.starts_with(">")) out.op = Op::Gt, in.remove_prefix(1);
      else if (in.starts_with("=")) out.op = Op::Eq, in.remove_prefix(1);
      else continue;  // a colour, a locale, an elapsed time
      in = util::TrimSpace(in);
      if (!in.empty() && in.front() == '+') in.remove_prefix(1);
      const auto res = std::from_chars(in.data(), in.data() + in.size(), out.limit);
      if (in.empty() || res.ec != std::errc() || res.ptr != in.data() + in.size() || !std::isfinite(out.limit)) return {};
      return out;
    }
  }
  return {};
}

bool is_text_section(std::string_view section) {
  if (section.find('@') == std::string_view::npos) return false;
  const auto tokens = tokenize(section);
  return std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Tok::Text; });
}

// A code's sections as ECMA-376 (18.8.31) and the spreadsheet programs read them: up to three for
// numbers and one for texts. Without conditions the sections are positive;negative;zero;text (two:
// zero and above;negative). The first two may carry conditions instead; a section without one
// takes the condition of its place (the first "> 0", the second "< 0" when a third follows), and
// the next section what neither takes. A last section holding "@" is the text section however
// many come before it ("0;@" is "0;-0;0;@"); a code of one such section shows numbers as General.
struct Sections {
  std::vector<std::string_view> numbers;
  std::optional<std::string_view> text;
  Condition first, second;
};

Sections sections_of(std::string_view code) {
  auto parts = split_sections(code);
  if (parts.size() > 4) parts.resize(4);
  Sections out;
  if (parts.size() == 4 || is_text_section(parts.back())) {
    out.text = parts.back();
    parts.pop_back();
  }
  if (parts.empty()) parts.emplace_back("General");
  out.first = condition_of(parts[0]);
  if (parts.size() >= 2) out.second = condition_of(parts[1]);
  if (parts.size() >= 2 && out.first.op == Op::None) out.first = {Op::Gt, 0};
  if (parts.size() >= 3 && out.second.op == Op::None) out.second = {Op::Lt, 0};
  // with no section for zero, zero shows through the first
  if (parts.size() < 3 && out.first.op == Op::Gt && out.first.limit == 0 && out.second.op == Op::None)
    out.first.op = Op::Ge;
  out.numbers = std::move(parts);
  return out;
}

// The section a number shows through, `x` the number it shows and `minus` whether a sign goes in
// front of what it writes. A negative number writes its sign only through the first section, and
// there neither where that section is the one for negative numbers ("[<0]") nor where it writes
// no number ("[<60]\"Remedial\""). A number that no section takes (a third after two conditions,
// none written) shows as General; `code` is nullopt then.
struct Section {
  std::optional<std::string_view> code;
  double x = 0;
  bool minus = false;
};

bool first_is_for_negatives(const Sections& s) {
  if (s.first.limit != 0 || s.second.limit != 0) return false;
  const Op a = s.first.op, b = s.second.op;
  return (a == Op::Lt && (b == Op::Gt || b == Op::Eq || b == Op::Ge || b == Op::None)) ||
         (a == Op::Le && (b == Op::None || b == Op::Gt));
}

bool writes_number(const std::vector<Token>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const Token& t) {
    return is_digit_tok(t.kind) || t.kind == Tok::General || t.kind == Tok::Text;
  });
}

Section section_for(double v, const Sections& s) {
  const std::size_t i = holds(s.first, v) ? 0 : holds(s.second, v) ? 1 : 2;
  Section out;
  if (i < s.numbers.size()) out.code = s.numbers[i];
  const bool sign = v < 0 && i == 0 && !first_is_for_negatives(s);
  out.x = sign ? v : std::fabs(v);
  out.minus = sign;
  return out;
}

bool has_date_token(const std::vector<Token>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return is_date_token(t.kind); });
}

// An ISO 8601 date, date-time or time of day as a cell of type "d" holds it.
struct IsoMoment {
  bool has_date = false;
  int y = 0, m = 0, d = 0;
  int hh = 0, mi = 0;
  double secs = 0;
};

std::optional<IsoMoment> parse_iso(std::string_view s) {
  IsoMoment out;
  out.has_date = s.size() >= 10 && s[4] == '-';
  if (out.has_date) {
    auto y = take_digits(s, 4);
    if (!y || !take(s, '-')) return std::nullopt;
    auto m = take_digits(s, 2);
    if (!m || !take(s, '-')) return std::nullopt;
    auto d = take_digits(s, 2);
    if (!d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    int back_y = 0, back_m = 0, back_d = 0;
    civil_from_days(days_from_civil(*y, *m, *d), back_y, back_m, back_d);
    if (back_m != *m || back_d != *d) return std::nullopt;  // 2023-02-30
    out.y = *y, out.m = *m, out.d = *d;
    if (s.empty()) return out;
    if (!take(s, 'T') && !take(s, ' ')) return std::nullopt;
  }
  auto hh = take_digits(s, 2);
  if (!hh || !take(s, ':')) return std::nullopt;
  auto mi = take_digits(s, 2);
  if (!mi) return std::nullopt;
  double secs = 0;
  if (take(s, ':')) {
    auto ss = take_digits(s, 2);
    if (!ss) return std::nullopt;
    secs = *ss;
    if (take(s, '.')) {
      double scale = 0.1;
      bool any = false;
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        secs += (s.front() - '0') * scale;
        scale /= 10;
        any = true;
        s.remove_prefix(1);
      }
      if (!any) return std::nullopt;
    }
  }
  if (*hh > 24 || *mi > 59 || secs >= 61) return std::nullopt;
  // The zone the writer names is not applied: the sheet shows the wall-clock time it wrote, as
  // spreadsheet programs do ("2008-01-02T00:00:00.000Z" is 2 January whatever the server's zone).
  if (!take(s, 'Z') && !s.empty() && (s.front() == '+' || s.front() == '-')) {
    s.remove_prefix(1);
    if (!take_digits(s, 2)) return std::nullopt;
    take(s, ':');
    if (!s.empty() && !take_digits(s, 2)) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  out.hh = *hh, out.mi = *mi, out.secs = secs;
  return out;
}

double seconds_of_day(const IsoMoment& t) { return t.hh * 3600.0 + t.mi * 60.0 + t.secs; }

// The serial number of the moment: days since 1899-12-30 (1904-01-01 in a 1904 workbook) and the
// time of day as a fraction. In the 1900 system the serials of January and February 1900 count
// the leap day 1900-02-29 that never was, as the spreadsheet that chose them does (1900-01-01 is
// 1); the days before count back from 1899-12-30 (0), as LibreOffice reads them.
double serial_of(const IsoMoment& t, bool date1904) {
  double serial = 0;
  if (t.has_date) {
    const long long z = days_from_civil(t.y, t.m, t.d);
    if (date1904) {
      serial = static_cast<double>(z + 24107);
    } else {
      long long day = z + 25569;
      if (day >= 2 && day < 61) --day;
      serial = static_cast<double>(day);
    }
  }
  return serial + seconds_of_day(t) / 86400.0;
}

}  // namespace

std::string format_number(double v, std::string_view code, bool date1904) {
  if (!std::isfinite(v)) return {};
  if (is_general(code)) return general(v);
  const Section section = section_for(v, sections_of(code));
  if (!section.code) return general(section.x);
  auto tokens = tokenize(*section.code);
  if (has_date_token(tokens)) return format_date(section.x, std::move(tokens), date1904);
  std::string body = format_numeric(std::fabs(section.x), tokens);
  return section.minus && writes_number(tokens) ? "-" + body : body;
}

std::optional<std::string> format_text(std::string_view text, std::string_view code) {
  // most codes hold no text section: no "@", fewer than four sections
  if (code == "@" || (code.find('@') == std::string_view::npos && std::count(code.begin(), code.end(), ';') < 3))
    return std::nullopt;
  const auto section = sections_of(code).text;
  if (!section) return std::nullopt;
  std::string out;
  for (const auto& t : tokenize(*section)) {
    if (t.kind == Tok::Literal) out += t.text;
    if (t.kind == Tok::Text || t.kind == Tok::General) out += text;
  }
  return out;
}

std::optional<double> iso_serial(std::string_view s, bool date1904) {
  auto t = parse_iso(s);
  if (!t) return std::nullopt;
  return serial_of(*t, date1904);
}

std::optional<std::string> format_date_text(std::string_view text, std::string_view code, bool date1904) {
  auto t = parse_iso(text);
  if (!t) return std::nullopt;
  const double serial = serial_of(*t, date1904);
  if (is_general(code)) return general(serial);
  const Section section = section_for(serial, sections_of(code));
  auto tokens = section.code ? tokenize(*section.code) : std::vector<Token>{};
  if (!has_date_token(tokens)) return format_number(serial, code, date1904);
  // A date format shows the calendar date and the time of day as written, within or outside the
  // range of serial numbers; a time alone is shown on the workbook's day zero.
  const DateFormat f = prepare_date(std::move(tokens));
  const long long units = units_of(f), per_day = 86400LL * units;
  long long z = t->has_date ? days_from_civil(t->y, t->m, t->d) : (date1904 ? -24107 : -25569);
  Moment m;
  m.day = static_cast<long long>(std::floor(serial));
  long long u = f.has_time ? std::llround(seconds_of_day(*t) * static_cast<double>(units)) : 0;
  if (u >= per_day) ++z, ++m.day, u -= per_day;
  set_time(m, u, units);
  set_civil(m, z);
  return write_date(f, m, serial);
}

}  // namespace cbt::reader::xlsx
