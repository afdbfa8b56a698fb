# vt2tool's packaged manual (cmake/packaged_manual.cmake): the Markdown converter on a table of
# small inputs, the check of a packed manual on a table of lines (the CMake check and the packages'
# shell check, tests/packaging/check_packed_manual.sh, must find the same), and the README's
# stretch with both packages' texts, which must make a manual that passes.
#
#   cmake -DVT2_WORK=<scratch folder> -P tests/packaging/manual_text_test.cmake
cmake_minimum_required(VERSION 3.18)
set(source "${CMAKE_CURRENT_LIST_DIR}/../..")
include("${source}/cmake/packaged_manual.cmake")

# Markdown in, plain text out.
function(converts name markdown expected)
  vt2_markdown_text("${markdown}" text)
  if(NOT text STREQUAL expected)
    message(SEND_ERROR "${name}: the text is\n[${text}]\nnot\n[${expected}]")
  endif()
endfunction()

string(REPEAT "word " 20 twenty)
string(REPEAT "word " 15 fifteen)
string(REPEAT "wörd " 20 twenty_wide)
string(REPEAT "wörd " 15 fifteen_wide)
string(STRIP "${fifteen}" fifteen)
string(STRIP "${fifteen_wide}" fifteen_wide)
string(REPEAT "word " 14 fourteen)
string(STRIP "${fourteen}" fourteen)

converts("headings by level, closing marks dropped, no blank needed after"
  "## The tool ##\n### check and undo\ntext\n#### Names\n#hashtag is text"
  "The tool\n========\n\ncheck and undo\n--------------\n\ntext\n\nNames\n~~~~~\n\n#hashtag is text")
converts("an underlined heading"
  "Title\n-----\n\nText" "Title\n=====\n\nText")
converts("code spans, emphasis and links"
  "Run `vt2tool --help`, **now**, *then* see [names](#names-as-they-are), [the site](https://example.org) and [the list][list]."
  "Run vt2tool --help, now, then see names, the site (https://example.org) and\nthe list.")
converts("a web address that is its own link's text, and an autolink"
  "[https://example.org](https://example.org) or <https://example.net/a_b_>"
  "https://example.org or https://example.net/a_b_")
converts("marks inside a code span are the code's"
  "`a_b_c`, `[x](y)`, `*p*`, `<!-- c -->`, `\\xNN` and ``a ` b``"
  "a_b_c, [x](y), *p*, <!-- c -->, \\xNN and a ` b")
converts("underscores of names are no emphasis; a backslash escapes a mark, not a path"
  "journal_bytes, _one word_, a \\* b \\_c\\_ and C:\\Users\\mira"
  "journal_bytes, one word, a * b _c_ and C:\\Users\\mira")
converts("CMake's list marks in text and code"
  "x; [y; z] and [a\nline that ends in a backslash \\\n\n    code; [with [brackets\n    ends in \\"
  "x; [y; z] and [a line that ends in a backslash \\\n\n    code; [with [brackets\n    ends in \\")
converts("a paragraph rewrapped to 78 columns, blanks between words as one"
  "${twenty}\nand  so on"
  "${fifteen}\nword word word word word and so on")
converts("columns are characters, not bytes"
  "${twenty_wide}" "${fifteen_wide}\nwörd wörd wörd wörd wörd")
converts("list items with a hanging indent, nested, and a paragraph of an item"
  "- ${twenty}\n- a\n  - b\n    continued\n  - c\n- d\n\n  more of d\n\n1. one\n2. two\n\nafter"
  "- ${fifteen}\n  word word word word word\n- a\n  - b continued\n  - c\n- d\n\n  more of d\n\n1. one\n2. two\n\nafter")
converts("in a paragraph a number starts no list but 1. does"
  "the count was\n2. and so on\n1. one\n2. two"
  "the count was 2. and so on\n1. one\n2. two")
converts("indented code kept as it is, blank lines and long lines too"
  "text\n\n    code  with  spaces\n\n    ${twenty}\n\nafter"
  "text\n\n    code  with  spaces\n\n    ${twenty}\n\nafter")
converts("fenced code indented by four, its marks kept, in a list item under the item's text"
  "```toml\n# comment\nkey = `x`\n```\n- item\n\n  ~~~\n  code\n  ~~~\n\ntext"
  "    # comment\n    key = `x`\n\n- item\n\n      code\n\ntext")
converts("HTML comments left out, a line's or several lines'"
  "<!-- hidden -->\ntext <!-- x --> more\n\n<!-- a\nb -->\nlast"
  "text more\n\nlast")
converts("a table that fits, as aligned columns"
  "| Key | Value |\n|---|:--:|\n| `a` | one |\n| bb | two; [three \\| four |\n\nafter"
  "Key  Value\n---  ------------------\na    one\nbb   two; [three | four\n\nafter")
converts("a wide table, one row to a line under its first cell"
  "| Key | Value | |\n|---|---|---|\n| `k` | v | ${twenty}|\n| `key` | w | |"
  "Key  Value\n---  -----\nk    v; ${fourteen}\n     word word word word word word\nkey  w")
converts("a wide table with a wide first column, its rows' rest under them"
  "| A long first heading of a table | B |\n|---|---|\n| a first cell that is longer than twenty-four | ${twenty}|"
  "A long first heading of a table\n    B\n-------------------------------\na first cell that is longer than twenty-four\n    ${fifteen}\n    word word word word word")

# What the check of a packed manual finds in a text, and whether the packages' shell check agrees.
find_program(bash bash)
function(checks name text faulty)
  vt2_manual_faults("${text}" faults)
  if(faulty AND faults STREQUAL "")
    message(SEND_ERROR "${name}: no fault found in\n${text}")
  elseif(NOT faulty AND NOT faults STREQUAL "")
    message(SEND_ERROR "${name}: faults found:\n${faults}")
  endif()
  if(bash)
    file(WRITE "${VT2_WORK}/manual.txt" "${text}\n")
    execute_process(COMMAND "${bash}" "${source}/tests/packaging/check_packed_manual.sh" "${VT2_WORK}/manual.txt"
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(faulty AND result EQUAL 0)
      message(SEND_ERROR "${name}: the shell check passes\n${text}")
    elseif(NOT faulty AND NOT result EQUAL 0)
      message(SEND_ERROR "${name}: the shell check fails\n${text}")
    endif()
  endif()
endfunction()

string(REPEAT "x" 80 eighty)
string(REPEAT "é" 80 eighty_wide)
checks("80 columns" "${eighty}" NO)
checks("81 columns" "${eighty}x" YES)
checks("80 characters of two bytes each" "${eighty_wide}" NO)
checks("80 columns and a Windows line end" "a\r\n${eighty}\r\nb" NO)
checks("a backtick" "run `vt2tool`" YES)
checks("a link" "see [names](#names)" YES)
checks("a heading's mark" "## The manifest" YES)
checks("a heading's mark after blanks" "  # The manifest" YES)
checks("a comment line of a code block" "    # The demo patch" NO)
checks("the README" "see README.md" YES)
checks("a source header" "the layout is in src/patch/patch_file.h" YES)
checks("the tool's source" "nameRefused in tools/run_command.cc" YES)
checks("a Windows path of the source" "src\\platform" YES)
checks("the demo script" "after ./demo.sh" YES)
checks("the build's folder" "build/default/tools/vt2tool" YES)
checks("the package's own files" "examples\\demo\\manifest.toml, vt2_make_sample_image, ../vt2tools/x" NO)

# The README's stretch and the packages' texts make manuals that pass.
file(READ "${source}/README.md" readme)
vt2_tool_reference_markdown("${readme}" markdown)
vt2_markdown_text("${markdown}" reference)
vt2_manual_faults("${reference}" faults)
if(NOT faults STREQUAL "")
  message(SEND_ERROR "README.md's stretch for vt2tool.txt does not make plain text:\n${faults}")
endif()
foreach(package linux windows)
  file(READ "${source}/packaging/vt2tool-${package}.txt" template)
  vt2_manual_faults("${template}" faults)
  if(NOT faults STREQUAL "")
    message(SEND_ERROR "packaging/vt2tool-${package}.txt is not plain text for the package:\n${faults}")
  endif()
endforeach()
