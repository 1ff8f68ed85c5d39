// The chemical formula reader: a table of formulas with their entries or
// their exact failure texts, and formula_to_record over stored records.
#include <gtest/gtest.h>

#include <sstream>

#include "materials/material_fixtures.hpp"
#include "scattering/materials/formula.hpp"

namespace {

using namespace material_fixtures;

/// Entries as "symbol[isotope]{charge}xrepeats@occupation", blank-separated.
std::string describe(std::vector<mdb::element_t> const& entries) {
  std::ostringstream out;
  for (auto const& e : entries) {
    // tellp() is 0 until something is written, so blanks go only between entries, with none in
    // front.
    if (out.tellp() > 0) out << ' ';
    out << e.symbol;
    // Isotope 0 and charge 0 print nothing, so a plain element reads as "Hx2@1".
    if (e.isotope) out << '[' << e.isotope << ']';
    if (e.charge) out << '{' << e.charge << '}';
    // The stream's default precision is six significant digits: a tiny rounding error in the
    // occupation does not show in this text.
    out << 'x' << e.repeats << '@' << e.occupation;
  }
  return out.str();
}

/// The entries of `formula`, or the text of what reading it throws.
std::string read(std::string const& formula) {
  // Entries and failures both come back as one string, so a table row needs a single expected
  // value. Catching std::exception also covers the bare "stoi" failure of an oversized isotope
  // number.
  try {
    return describe(mdb::formula_elements(formula));
  } catch (std::exception const& e) {
    return std::string("error: ") + e.what();
  }
}

std::string const invalid = "error: Invalid formula format: ";

TEST(Formula, TableOfFormulas) {
  std::string const deep_ok = std::string(256, '(') + "H" + std::string(256, ')');
  // One level more than the limit: the 257th parenthesis stands at position 256, counted from 0,
  // and that is the position the error reports.
  std::string const too_deep = std::string(257, '(') + "H" + std::string(257, ')');
  struct row {
    std::string formula;
    std::string expected;
  };
  // Where a number stands decides its reach. In "2 H2O" it doubles both elements, while in "H2 O"
  // it belongs to H alone. Counts around a group multiply: "2(H2O)3" gives 2 * 3 = 6 groups, hence
  // 12 H and 6 O. In "(H2O) 2" the blank ends the group, so the 2 starts a new part that lacks an
  // element. Positions count bytes, as the two-byte character after H shows.
  row const rows[] = {
      {"", invalid + "no elements found in ''"},
      {"   ", invalid + "no elements found in '   '"},
      {"H2O", "Hx2@1 Ox1@1"},
      {"H2O+", "Hx2@1 Ox1@1"},
      {"H2O +", "Hx2@1 Ox1@1"},
      {"H2O\t", "Hx2@1 Ox1@1"},
      {"+H2O", invalid + "expected element or '(' at position 0"},
      {"H2O NaCl", "Hx2@1 Ox1@1 Nax1@1 Clx1@1"},
      {"H2O+NaCl", "Hx2@1 Ox1@1 Nax1@1 Clx1@1"},
      {"HOH", "Hx1@1 Ox1@1 Hx1@1"},
      {"2 H2O", "Hx4@1 Ox2@1"},
      {"H2 O", "Hx2@1 Ox1@1"},
      {"2 + H", invalid + "expected element or '(' at position 0"},
      {"2", invalid + "expected element or '(' at position 0"},
      {"()", invalid + "expected element or '(' at position 1"},
      {"(H2O", invalid + "missing closing ')'"},
      {"(H2O) 2", invalid + "expected element or '(' at position 6"},
      {"H2O)", invalid + "unexpected character ')' at position 3"},
      {"2(H2O)3", "Hx12@1 Ox6@1"},
      {"((H)2(O)3)2", "Hx4@1 Ox6@1"},
      {"H[0]", invalid + "unexpected character '[' at position 1"},
      {"H[02]", invalid + "unexpected character '[' at position 1"},
      {"H[2", invalid + "missing closing ']' for isotope"},
      {"H[2]2O", "H[2]x2@1 Ox1@1"},
      {"H[99999999999]", "error: stoi"},
      {"O{2-}", "O{-2}x1@1"},
      {"O{-}", "O{-1}x1@1"},
      {"Ca{2+}", "Ca{2}x1@1"},
      {"O{}", invalid + "expected '+' or '-' in ion specification"},
      {"O{2", invalid + "expected '+' or '-' in ion specification"},
      {"O{2+", invalid + "missing closing '}' for ion"},
      {"O{2-}[16]", invalid + "unexpected character '[' at position 5"},
      {"Fe[56]{3+}2O3", "Fe[56]{3}x2@1 Ox3@1"},
      {"H2.", invalid + "expected element or '(' at position 2"},
      {".5H", "Hx1@0.5"},
      {"H2.5", "Hx2@0.5"},
      {"H0.5", "Hx1@0.5"},
      {"H0.0000000000000001", "Hx1@1e-16"}, // tiny, but written: not a rounding residue of a whole count
      {"Xyz", "Xyzx1@1"},
      {"H0", "error: number of repeats of the element == 0"},
      {"(H2O)0", "error: number of repeats of the element == 0"},
      {"0 H", "error: number of repeats of the element == 0"},
      {"H99999999999", "error: number of repeats of the element is out of range"},
      {"(H99999)99999", "error: number of repeats of the element is out of range"},
      {"H\xC3\xA9", invalid + "unexpected character '\xC3' at position 1"},
      {"\xC3\xA9", invalid + "expected element or '(' at position 0"},
      {deep_ok, "Hx1@1"},
      {too_deep, invalid + "nesting too deep at position 256"},
  };
  // The nested rows are over 500 characters long, so the failure message shows only the first 40.
  for (row const& r : rows) EXPECT_EQ(read(r.formula), r.expected) << "formula \"" << r.formula.substr(0, 40) << "\"";
}

TEST(Formula, NestedCountsGiveTheEntriesOfTheirProduct) {
  // Group counts are multiplied level by level in doubles; the products must
  // split as the exact products do, not as their rounding residue.
  struct row {
    char const* nested;
    char const* plain;
  };
  // The residue can fall on either side of the whole number. In doubles 0.1 * 3 * 10 comes out
  // just above 3, and 0.7 * 3 * 10 just below 21; cutting the latter off would give 20 repeats
  // instead of 21.
  for (row const& r : {row{"((H0.1)3)10", "H3"}, row{"((H0.7)3)10", "H21"}, row{"((Fe0.1)7)10", "Fe7"},
                       row{"3(H0.1)10", "H3"}}) {
    std::vector<mdb::element_t> const nested = mdb::formula_elements(r.nested);
    std::vector<mdb::element_t> const plain = mdb::formula_elements(r.plain);
    // The entries are compared directly, not through describe, whose rounded output could hide the
    // very residue this test looks for.
    EXPECT_TRUE(nested == plain) << r.nested << " gave repeats " << nested.at(0).repeats << " at occupation "
                                 << nested.at(0).occupation << ", " << r.plain << " gives " << describe(plain);
  }
}

TEST(Formula, NumbersAndCursor) {
  struct row {
    char const* text;
    double value;
    std::uint64_t position;
  };
  // The reader answers -1 when no number starts at the cursor, and leaves the position unchanged.
  // A dot is taken only when a digit follows: "12.x" stops at 2, before the dot, which is why
  // "H2." above fails at position 2.
  for (row const& r : {row{"12.5x", 12.5, 4}, row{"12.x", 12, 2}, row{".25", 0.25, 3}, row{".x", -1, 0},
                       row{"x", -1, 0}, row{"", -1, 0}, row{"007", 7, 3}}) {
    mdb::formula_cursor c{r.text, 0, 0};
    EXPECT_EQ(mdb::read_formula_number(c), r.value) << r.text;
    EXPECT_EQ(c.position, r.position) << r.text;
  }
}

// No class registration is needed here, since these tests build their records in memory and load
// nothing from an archive.
class FormulaRecords : public ::testing::Test {
protected:
  mdb_t db = database();
};

TEST_F(FormulaRecords, ParsedAndStoredFormulas) {
  record_t const parsed = db.impl->formula_to_record("Fe[56]{3+}2O3", 5.26);
  EXPECT_EQ(parsed.impl->type(), 0);
  EXPECT_EQ(parsed.impl->material_name(), "Fe[56]{3+}2O3");
  EXPECT_EQ(parsed.impl->density(), 5.26);
  EXPECT_EQ(describe(parsed.impl->elements()), "Fe[56]{3}x2@1 Ox3@1");
  EXPECT_TRUE(db.impl->amorphs().empty()) << "the record is answered, not added";

  // A stored amorphous record of that name: its entries, the new density.
  db.impl->add_record(amorphous("water", 1.0, {mdb::element_t("D", 0, 0, 1.0f, 2), mdb::element_t("O", 0, 0, 1.0f, 1)}));
  // Stored names are looked up before parsing. "water" could not be parsed, as it starts with a
  // lower-case letter, so an answer at all shows that the stored entries were used.
  record_t const stored = db.impl->formula_to_record("water", 1.1);
  EXPECT_EQ(describe(stored.impl->elements()), "Dx2@1 Ox1@1");
  EXPECT_EQ(stored.impl->density(), 1.1);
  // The answer is a separate record, so giving it density 1.1 does not change the stored one.
  EXPECT_NE(stored.impl, db.impl->record("water", mdb::amorphous).impl);
  // A crystal of that name does not count.
  db.impl->add_record(crystal("Si", 2.33, {}, {}));
  // The stored crystal has no entries, so using it would give an empty description; "Six1@1" can
  // only come from parsing the name as a formula.
  EXPECT_EQ(describe(db.impl->formula_to_record("Si", 2.33).impl->elements()), "Six1@1");
  EXPECT_EQ(error_of([&] { db.impl->formula_to_record("si", 1.0); }),
            "Invalid formula format: expected element or '(' at position 0");
}

} // namespace
