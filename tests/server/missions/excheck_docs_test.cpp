// The ExCheck document rules without a server: the CSV conversion (the
// example table, row counting, lenient quotes, the bounds that keep a small
// body from taking a large tree), child texts and the bounded XML reading.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/missions/excheck.hpp"
#include "xmltree/parse.hpp"
#include "support/paths.hpp"

namespace kelb::server {
namespace {

// Calls the ExCheck document functions directly on strings and compares the trees they return. CSV
// text goes through parseCSVTemplate, XML text through parseExCheckXML or xmltree::Parse, and a
// tree is mostly checked as serialized text, a refusal by its error text. Task uids are generated
// during the CSV conversion, so they are stripped before a comparison. The last test leaves
// documents aside and runs threads against KeyedLocks.
std::string fixture(const std::string& name) {
  std::ifstream in(::kelb::testing::SourceDir() + "/tests/data/excheck/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The element written without its generated uid, so it can be compared.
std::string withoutUID(xmltree::Node el) {
  // The parameter is a copy, so the caller's tree keeps its uid.
  el.RemoveAll("uid");
  return el.String();
}

TEST(ExCheckCSV, TheExampleTable) {
  auto t = parseCSVTemplate(fixture("template.csv"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Name, "checklist");
  ASSERT_EQ(t->Children.size(), 3u);
  EXPECT_EQ(t->Children[0].Name, "checklistDetails");
  EXPECT_FALSE(childText(&t->Children[0], "uid").empty());
  EXPECT_EQ(t->Children[1].String(),
            "<checklistColumns><checklistColumn><columnName>Item</columnName><columnType>ShortString</columnType>"
            "<columnWidth>200</columnWidth></checklistColumn><checklistColumn><columnName>Check</columnName>"
            "<columnType>Boolean</columnType></checklistColumn></checklistColumns>");
  const xmltree::Node* tasks = t->Child("checklistTasks");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->Children.size(), 1u);
  const xmltree::Node& task = tasks->Children[0];
  ASSERT_FALSE(task.Children.empty());
  // The position of the uid is checked here because withoutUID removes it before the comparison
  // below.
  EXPECT_EQ(task.Children[0].Name, "uid");
  EXPECT_EQ(withoutUID(task),
            "<checklistTask><lineBreak>true</lineBreak><value>First</value><notes>remember</notes>"
            "<value> </value><status>Pending</status></checklistTask>");
}

TEST(ExCheckCSV, RowsCellsAndSettings) {
  struct Case {
    const char* name;
    std::string csv;
    std::string tasks;  // the task list without uids, or the error text
  };
  // The first header cell names the checklist, so this head has two columns, Item and Other, and
  // each task gets two values. The row ",only" has no cell for Other and yields a single blank
  // there; in ",x,y,z,w" the cells z and w have no column and are dropped.
  const std::string head = "T,Item,Other\nf,,\n";
  const std::vector<Case> cases = {
      {"empty third line", "T,Item\nf,type=x\n\n", std::string(ErrFewRows.text)},
      {"two rows", "T,Item\nf\n", std::string(ErrFewRows.text)},
      {"one blank cell", "T,Item\nf,\n  \n", "<checklistTasks/>"},
      {"commas only", head + ",,\n",
       "<checklistTasks><checklistTask><value> </value><value> </value><status>Pending</status>"
       "</checklistTask></checklistTasks>"},
      {"break and colour", head + "break= Yes |bgcolor= #f00 |x,a,b\n",
       "<checklistTasks><checklistTask><lineBreak>yes</lineBreak><bgColor> #f00 </bgColor><value>a</value>"
       "<value>b</value><status>Pending</status></checklistTask></checklistTasks>"},
      {"short row, extra cells", head + ",only\n,x,y,z,w\n",
       "<checklistTasks><checklistTask><value>only</value><value> </value><status>Pending</status>"
       "</checklistTask><checklistTask><value>x</value><value>y</value><status>Pending</status>"
       "</checklistTask></checklistTasks>"},
      {"lenient quotes and line breaks", head + ",\"a \"\"b\"\", c\nd\",it\"s\n",
       "<checklistTasks><checklistTask><value>a \"b\", c\nd</value><value>it\"s</value>"
       "<status>Pending</status></checklistTask></checklistTasks>"},
      {"carriage returns inside quotes", "T,Item\r\nf\r\n,\"x\r\ny\"\r\n",
       "<checklistTasks><checklistTask><value>x\ny</value><status>Pending</status></checklistTask>"
       "</checklistTasks>"},
      {"only the last notes column", "T,notes,Item,NOTES\nf\n,early,v,late\n",
       "<checklistTasks><checklistTask><value>v</value><notes>late</notes><status>Pending</status>"
       "</checklistTask></checklistTasks>"},
      {"a header of one cell", "T\nf\nbreak=true,ignored\n",
       "<checklistTasks><checklistTask><lineBreak>true</lineBreak><status>Pending</status>"
       "</checklistTask></checklistTasks>"},
  };
  for (const auto& c : cases) {
    auto t = parseCSVTemplate(c.csv);
    if (!t) {
      // A case that should fail but parses goes on to the tree comparison below, where its error
      // text cannot match, so it is still reported.
      EXPECT_EQ(t.error().message(), c.tasks) << c.name;
      continue;
    }
    xmltree::Node tasks = *t->Child("checklistTasks");
    for (auto& task : tasks.Children) task.RemoveAll("uid");
    EXPECT_EQ(tasks.String(), c.tasks) << c.name;
  }
  // Format values stay as written; a repeated key replaces the first.
  auto t = parseCSVTemplate("T,A,B\nf,width= 120 |type=|editable=false|junk,width=1|WIDTH=7\n,v\n");
  ASSERT_TRUE(t);
  // For A, the empty type falls back to ShortString and junk, having no equals sign, is dropped.
  // For B, width=1 is replaced by WIDTH=7, so keys ignore case, and the missing type is added
  // after the width.
  EXPECT_EQ(t->Child("checklistColumns")->String(),
            "<checklistColumns><checklistColumn><columnName>A</columnName><columnWidth> 120 </columnWidth>"
            "<columnType>ShortString</columnType><columnEditable>false</columnEditable></checklistColumn>"
            "<checklistColumn><columnName>B</columnName><columnWidth>7</columnWidth>"
            "<columnType>ShortString</columnType></checklistColumn></checklistColumns>");
}

TEST(ExCheckCSV, BoundsBeforeMemory) {
  // The commas make exactly kMaxCSVColumns cells after the name cell, so a header at the bound
  // must still pass.
  EXPECT_TRUE(parseCSVTemplate("T" + std::string(kMaxCSVColumns, ',') + "\nf\n,\n"));
  auto wide = parseCSVTemplate("T" + std::string(1000000, ',') + "\nf\n,\n");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), ErrTooManyColumns.text);
  // A task row of a million cells is refused the same way.
  EXPECT_FALSE(parseCSVTemplate("T,A\nf\n" + std::string(1000000, ',') + "\n"));
  std::string tall = "T,A\nf\n";
  for (int i = 0; i < 1000000; ++i) tall += ",v\n";
  auto rows = parseCSVTemplate(tall);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), ErrTooManyRows.text);
  // Exactly kMaxCSVTasks task rows are accepted; the header and format rows do not count towards
  // the bound.
  std::string most = "T,A\nf\n";
  for (size_t i = 0; i < kMaxCSVTasks; ++i) most += ",v\n";
  auto ok = parseCSVTemplate(most);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Child("checklistTasks")->Children.size(), kMaxCSVTasks);
}

TEST(ExCheckXML, ElementBoundAndChildTexts) {
  std::string many = "<checklist>";
  // Together with the root this makes kMaxDocElements + 1 elements, one past the bound.
  for (size_t i = 0; i < kMaxDocElements; ++i) many += "<a/>";
  auto over = parseExCheckXML(many + "</checklist>");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), ErrTooManyElements.text);
  // Markup inside comments and character data is no element.
  std::string quoted = "<checklist><!--";
  // The comment holds as many tags as the refused document above, so a counter that merely looked
  // for tags would refuse this one too.
  for (size_t i = 0; i < kMaxDocElements; ++i) quoted += "<a/>";
  quoted += "--><![CDATA[<b/><b/>]]></checklist>";
  EXPECT_TRUE(parseExCheckXML(quoted));
  // Entity declarations are not expanded.
  auto dtd = parseExCheckXML(
      "<!DOCTYPE checklist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><checklist><name>&b;</name>"
      "</checklist>");
  // Refusing the document is as acceptable as keeping the reference as text. What must not come
  // back is the expanded name, four times ten letters.
  if (dtd) {
    EXPECT_EQ(childText(&*dtd, "name"), "&b;");
  }

  auto el = xmltree::Parse("<d><name>  x <i>y</i></name><name>second</name></d>");
  ASSERT_TRUE(el);
  // The text comes from the first matching child, trimmed and without the text of nested elements,
  // so the y inside <i> is left out.
  EXPECT_EQ(childText(&*el, "name"), "x");
  EXPECT_EQ(childText(nullptr, "name"), "");
  // Setting a text replaces the whole content of the first match, nested markup included, and
  // leaves the second name alone; a child that does not exist is appended.
  setChildText(*el, "name", "plain");
  setChildText(*el, "extra", "new");
  EXPECT_EQ(el->String(), "<d><name>plain</name><name>second</name><extra>new</extra></d>");
  EXPECT_EQ(excheckDocument(xmltree::New("checklist")),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><checklist/>)");
}

TEST(ExCheckLocks, OneHolderPerKeyAndNoEntriesLeft) {
  KeyedLocks locks;
  int inside = 0, most = 0;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // The hold lasts until the end of the loop body, so the count goes up and down again while
        // the key is still held.
        auto hold = locks.lock("same");
        {
          std::lock_guard lk(mu);
          most = std::max(most, ++inside);
        }
        // mu is free at this point, so another thread that wrongly got the same key could enter
        // and raise most to 2.
        std::this_thread::yield();
        std::lock_guard lk(mu);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  // An entry has to go with its last holder, or the table would grow with each key ever used.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace kelb::server
