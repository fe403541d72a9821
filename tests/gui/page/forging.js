// The forging extension's side of the test page (see tests/gui/ForgingExtension.cpp), which only
// the forging tests load into the web process. Uses the page's `backend` and `report`.
//
// "test_forge" { row, name, parameters, count, mode, expect, then } sends `count` forged messages,
// then (in the same turn) the one message `then` names, if any, and, once `expect` replies came,
// reports "forged ROW OUTCOME:COUNT,..." with the outcomes sorted (at once when `expect` is 0).
// "test_reload" reloads the page. Reports "forging loaded" when its listeners are in place (the
// page's "ready" may come first, while this file still loads).
"use strict";
backend.addEventListener("test_forge", (row) => {
  const outcomes = new Map();
  let replies = 0;
  const reportOutcomes = () => report(`forged ${row.row} ${[...outcomes].map(([k, n]) => `${k}:${n}`).sort().join(",")}`);
  window.velloraForge(row.name, row.parameters, row.count, row.mode, (outcome) => {
    outcomes.set(outcome, (outcomes.get(outcome) || 0) + 1);
    if (++replies === row.expect) reportOutcomes();
  });
  if (row.then) window.velloraForge(row.then.name, row.then.parameters, 1, "none", null);
  if (row.expect === 0) reportOutcomes();
});
backend.addEventListener("test_reload", () => location.reload());
report("forging loaded");
