// Trips to documents of another origin, on top of index.html's `backend`, `call` and `report`:
// "test_foreign" sends the page to the given address by location.href. A page shown again from
// the browser's back-forward cache reports "shown again"; "test_back" then reports "back
// answered" once a native call has answered and "back status" for the next kq_status event.
"use strict";
backend.addEventListener("test_foreign", (address) => { location.href = address; });
addEventListener("pageshow", (event) => { if (event.persisted) report("shown again"); });
backend.addEventListener("test_back", () => {
  call("kq_tracks").then(() => report("back answered"));
  const token = backend.addEventListener("kq_status", () => {
    backend.removeEventListener(token);
    report("back status");
  });
});
