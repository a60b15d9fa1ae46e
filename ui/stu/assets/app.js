// Placeholder for the participants' application bundle; the real build replaces this file.
(function () {
  "use strict";
  var app = document.getElementById("app");
  if (app) app.setAttribute("data-ready", "1");
  // Padding so the file is large enough to be worth compressing: the server compresses answers
  // of 256 bytes and more, and the tests check that embedded files are compressed too.
  var notes = [
    "Varnholt CBT", "Varnholt CBT", "Varnholt CBT", "Varnholt CBT",
    "Varnholt CBT", "Varnholt CBT", "Varnholt CBT", "Varnholt CBT"
  ];
  window.__cbt = { notes: notes };
})();
