#pragma once
// Equations of a Word document (Office Math, decoded into word::records::SeldonMath) as the question text
// shows them: MathML, which every browser of the exam clients renders, and a linear text that
// keeps the equation's meaning, for the math element's alttext and for cells read as plain text.
//
// The MathML uses the elements and attributes of MathML Core: the fraction as mfrac (a stacked one
// without a bar with linethickness="0"), radicals as msqrt/mroot, scripts as msup/msub/msubsup and
// mmultiscripts, accents and bars as mover/munder with the accent character, matrices and
// equation arrays as mtable, delimiters as an mrow between its fences, n-ary operators as
// munderover or msubsup, function names followed by U+2061 (function application), and the text
// of a run as mi, mn, mo or mtext by character class. An equation on a line of its own has
// display="block".
//
// The linear text groups in parentheses whatever would otherwise read differently: a fraction is
// "(a+b)/(c+d)", never "a+b/c+d"; a root "√(b^2-4ac)"; scripts "x^2", "x_(i+1)"; an accent follows
// its base as the combining character ("x̄"); a matrix in its delimiters "(1 2; 3 4)"; a stacked
// pair without a bar "(n¦k)", with U+00A6 as in Word's own linear format; an n-ary operator
// "∑_(i=1)^n i"; a function "sin x", "sin(x+1)"; a root of degree n "x^(1/n)", "x^(1/(n+1))". A
// hidden phantom (phant with show off) is an mphantom, taking its room in the MathML, and no part
// of the linear text.
#include <string>

#include "reader/word/records/parts.hpp"

namespace cbt::reader::word::math {

// <math …>…</math>, its alttext the linear text.
std::string MathML(const word::records::SeldonMath& math);

// The linear text of the equation.
std::string LinearText(const word::records::SeldonMath& math);

}  // namespace cbt::reader::word::math
