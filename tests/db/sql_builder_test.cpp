// The statement builder: values only ever travel as parameters, placeholders are numbered in
// order across spliced pieces, and inserts split under the parameter limit.
#include <gtest/gtest.h>

#include "component/pool.hpp"
#include "component/sql.hpp"

namespace cbt::component {
namespace {

// Transient is in the field table below, yet it appears in none of the column lists the tests
// expect: selects, inserts and updates leave it out.
struct Rec {
  std::string Id;
  std::string Name;
  std::int64_t Score = 0;
  std::string Transient;
};
// The order here is the column order the tests expect. Name is looked up by the key "nama" but
// stored in the column "name".
CBT_RECORD(Rec,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD_COL(Name, "nama", "", "name"),
  CBT_FIELD(Score, "score", ""),
  CBT_FIELD_COL(Transient, "transient", "", ""))

TEST(SqlBuilder, SelectNumbersPlaceholdersAcrossEveryClause) {
  // On its own this placeholder would be $1. Spliced in, it must become $5, after the four values
  // bound before it: "-", 7, the pattern and 3.
  Select sub = Select({"banksoal_id"}).from("locks").where("owner = ?", std::string("u1"));
  Stmt s = Select(columns<Rec>("r"))
               .column("COALESCE(r.name, ?) AS label", std::string("-"))
               .from("recs r")
               .join("JOIN others o ON o.id = r.id AND o.kind = ?", 7)
               .where("r.name ILIKE ? ESCAPE '\\'", like_contains("50%_off"))
               .where("(r.score > ? OR r.score IS NULL)", 3)
               .where("r.id IN ?", sub)
               .where_in("r.id", std::vector<std::string>{"a", "b\"c"})
               .group_by("r.id")
               .having("count(*) > ?", 1)
               .order_by("r.name", "desc")
               .limit(35)
               .offset(70);
  // Each where() piece gets its own parentheses, so an OR inside one piece cannot swallow the ANDs
  // around it. where_in binds the whole list as one array parameter, so the list's length changes
  // neither the text nor the numbering.
  EXPECT_EQ(s.sql,
            "SELECT r.id, r.name, r.score, COALESCE(r.name, $1) AS label FROM recs r "
            "JOIN others o ON o.id = r.id AND o.kind = $2 "
            "WHERE (r.name ILIKE $3 ESCAPE '\\') AND ((r.score > $4 OR r.score IS NULL)) AND "
            "(r.id IN (SELECT banksoal_id FROM locks WHERE owner = $5)) AND (r.id = ANY($6::text[])) "
            "GROUP BY r.id HAVING count(*) > $7 ORDER BY r.name DESC LIMIT $8 OFFSET $9");
  // Values stand in the order of their placeholders, as text. In the pattern the caller's % and _
  // are escaped, and only the outer % signs act as wildcards.
  std::vector<Param> want{"-", "7", "%50\\%\\_off%", "3", "u1", "{\"a\",\"b\\\"c\"}", "1", "35", "70"};
  EXPECT_EQ(s.params, want);
}

TEST(SqlBuilder, QuestionMarksInsideQuotesAndDoubledStayText) {
  Stmt s = sql("SELECT '?', \"a?\" FROM t WHERE data ?? 'k' AND x = ?", std::string("v"));
  EXPECT_EQ(s.sql, "SELECT '?', \"a?\" FROM t WHERE data ? 'k' AND x = $1");
  EXPECT_EQ(s.params, std::vector<Param>{"v"});
}

TEST(SqlBuilder, PlaceholderCountMustMatchValues) {
  EXPECT_THROW(sql("a = ? AND b = ?", 1), std::logic_error);
  EXPECT_THROW(sql("a = ?", 1, 2), std::logic_error);
  // Nothing here builds the statement, so values() itself must check the row's width against the
  // columns.
  EXPECT_THROW(Insert("t").columns({"a", "b"}).values(1), std::logic_error);
}

TEST(SqlBuilder, ValuesConvertByType) {
  Time t;
  t.us = 1709777103123450LL;  // 2024-03-07T02:05:03.12345Z
  NullString none;
  Stmt s = Insert("t").columns({"a", "b", "c", "d", "e", "f", "g"}).values(true, 2.5, t, Time{}, none,
                                                                          NullInt64(5), "lit");
  // A zero Time and an unset NullString both travel as NULL. The fraction keeps six digits, so
  // 123450 microseconds give .123450.
  std::vector<Param> want{"true", "2.5", "2024-03-07T02:05:03.123450Z", std::nullopt, std::nullopt, "5", "lit"};
  EXPECT_EQ(s.params, want);
  EXPECT_EQ(s.sql, "INSERT INTO t (a, b, c, d, e, f, g) VALUES ($1, $2, $3, $4, $5, $6, $7)");
}

TEST(SqlBuilder, RecordsDriveInsertAndUpdateColumns) {
  Rec r{"id1", "Ann", 9, "not stored"};
  Stmt i = Insert("recs").record(r).record(Rec{"id2", "Bo", 1, ""}).suffix("ON CONFLICT DO NOTHING");
  EXPECT_EQ(i.sql, "INSERT INTO recs (id, name, score) VALUES ($1, $2, $3), ($4, $5, $6) ON CONFLICT DO NOTHING");
  EXPECT_EQ(i.params.size(), 6u);

  // The list given to set_record names the columns to leave out, here the key. Numbering runs on
  // through set_expr into the WHERE clause.
  Stmt u = Update("recs").set_record(r, {"id"}).set_expr("score = score + ?", 1).where("id = ?", r.Id);
  EXPECT_EQ(u.sql, "UPDATE recs SET name = $1, score = $2, score = score + $3 WHERE id = $4");
  EXPECT_EQ(u.params, (std::vector<Param>{"Ann", "9", "1", "id1"}));

  // Only the named columns, in the record's order, whatever order they are named in.
  Stmt only = Update("recs").set_only(r, {"score", "name"}).where("id = ?", r.Id);
  EXPECT_EQ(only.sql, "UPDATE recs SET name = $1, score = $2 WHERE id = $3");
  // A misspelt column throws instead of being dropped silently from the update.
  EXPECT_THROW(Update("recs").set_only(r, {"name", "nmae"}), std::logic_error);

  // The element type of the vector picks the array cast: 64-bit integers give bigint[], strings
  // give text[].
  Stmt d = Delete("recs").where_not_in("id", std::vector<std::int64_t>{1, 2});
  EXPECT_EQ(d.sql, "DELETE FROM recs WHERE NOT (id = ANY($1::bigint[]))");
}

TEST(SqlBuilder, InsertChunksStayUnderTheParameterLimit) {
  Insert ins("t");
  ins.columns({"a", "b", "c", "d", "e"});
  for (int i = 0; i < 20000; ++i) ins.values(i, i, i, i, i);
  // 20000 rows of 5 need 100000 parameters, more than one statement can carry, so build() refuses
  // and chunks() has to split.
  EXPECT_THROW(ins.build(), std::length_error);
  auto chunks = ins.chunks();
  ASSERT_EQ(chunks.size(), 2u);  // 13107 rows of 5 = 65535, then the rest
  EXPECT_EQ(chunks[0].params.size(), 65535u);
  EXPECT_EQ(chunks[1].params.size(), (20000u - 13107u) * 5u);
  // Numbering starts again at $1 in each chunk: the remaining 6893 rows of 5 end exactly at
  // $34465.
  EXPECT_NE(chunks[1].sql.find("$34465"), std::string::npos);
  EXPECT_EQ(chunks[1].sql.find("$34466"), std::string::npos);
}

TEST(SqlBuilder, AllowListsAndEscapes) {
  EXPECT_EQ(sort_dir("DeSc"), "DESC");
  // Anything but a known direction falls back to ASC, so request text never reaches the statement.
  EXPECT_EQ(sort_dir("desc; DROP TABLE x"), "ASC");
  EXPECT_EQ(pick("name; --", {"name", "created_at"}, "created_at"), "created_at");
  EXPECT_EQ(pick("name", {"name", "created_at"}, "created_at"), "name");
  EXPECT_EQ(column_of<Rec>("nama"), std::optional<std::string_view>("name"));
  EXPECT_EQ(column_of<Rec>("transient"), std::nullopt);
  // The backslash is escaped too, since it is itself the escape character.
  EXPECT_EQ(esc_like("a\\b%c_d"), "a\\\\b\\%c\\_d");
  EXPECT_EQ(pg_array(std::vector<std::string>{}), "{}");
  EXPECT_EQ(pg_array(std::vector<std::string>{"x y", "q\\"}), "{\"x y\",\"q\\\\\"}");
}

TEST(ConnectionText, QuotesEveryValueAndPassesTheZoneAsOption) {
  config::DatabaseConf c;
  c.Host = "127.0.0.1";
  c.Port = "5432";
  c.User = "u";
  c.Pass = "a b'c\\d";
  c.Name = "cbt";
  // Inside the single quotes a blank needs no escape, while a quote or backslash gets a backslash
  // before it. With no zone set, the options hold DateStyle alone.
  EXPECT_EQ(connection_string(c),
            "host='127.0.0.1' user='u' password='a b\\'c\\\\d' dbname='cbt' port='5432' sslmode='disable' "
            "options='-c DateStyle=ISO'");
  c.Tz = "Asia/Jakarta";
  EXPECT_NE(connection_string(c).find("options='-c TimeZone=Asia/Jakarta -c DateStyle=ISO'"), std::string::npos);
}

}  // namespace
}  // namespace cbt::component
