/*
 * Builds the page's bootstrap script from the scriptBody template, replacing each placeholder once
 * on a copy. The root and the two event names go in as JSON string literals, and the
 * initialisation data goes in as raw JSON. makeEventScript wraps one event as the JSON text of
 * [eventId, payload], quotes that text again as a literal, and passes it to the bridge's delivery
 * function. Both rely on toPageJson and toJsonStringLiteral, so any text lands in the script as
 * quoted data and never as code.
 */
#include "PageScript.h"
#include "PageJson.h"
#include "ViewProtocol.h"

namespace vellora::web
{

namespace
{

// Runs in the page before any of its own scripts, and does nothing in a document at another
// address (the view adds it only under the root's host, which still lets another port through).
// A native call's answer arrives as the event "__juce__complete", as JUCE's frontend library expects.
constexpr const char* scriptBody = R"js(
(function () {
  "use strict";
  if (!location.href.startsWith(PAGE_ROOT)) return;
  // The bridge listens on this document; everything is captured now, before the page's scripts run.
  var doc = document, Message = CustomEvent, dispatchOn = EventTarget.prototype.dispatchEvent, parse = JSON.parse;
  function send(text) { dispatchOn.call(doc, new Message(MESSAGE_EVENT, { detail: text })); }
  var listeners = new Map();
  var nextListenerId = 1;

  function dispatch(eventId, payload) {
    var forEvent = listeners.get(eventId);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (listener) {
      try { listener(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  var backend = {
    addEventListener: function (eventId, listener) {
      if (!listeners.has(eventId)) listeners.set(eventId, new Map());
      var id = nextListenerId++;
      listeners.get(eventId).set(id, listener);
      return [eventId, id];
    },
    removeEventListener: function (token) {
      var forEvent = listeners.get(token[0]);
      if (forEvent) forEvent.delete(token[1]);
    },
    emitEvent: function (eventId, object) {
      var resultId = "";
      if (eventId === "__juce__invoke" && object && typeof object.resultId === "number" && isFinite(object.resultId))
        resultId = String(object.resultId);
      var json = JSON.stringify(object === undefined ? null : object);
      send(String(eventId) + "\n" + resultId + "\n" + json);
    }
  };

  // The program's events come from the bridge, each as the JSON text of [eventId, payload].
  doc.addEventListener(PROGRAM_EVENT, function (event) {
    if (typeof event.detail !== "string") return;
    var message = parse(event.detail);
    dispatch(message[0], message[1]);
  }, true);

  window.__JUCE__ = { initialisationData: INITIALISATION_DATA, backend: backend };
})();
)js";

// Each string is added as a var string; the returned var then holds the juce::Array as a list.
juce::var toVarArray (const juce::StringArray& strings)
{
    juce::Array<juce::var> list;

    for (const auto& s : strings)
        list.add (s);

    return list;
}

void replaceOnce (std::string& text, const std::string& placeholder, const std::string& value)
{
    // The placeholder must occur in the text. Without it, find gives npos and std::string::replace
    // throws std::out_of_range. Only the first occurrence is replaced.
    text.replace (text.find (placeholder), placeholder.size(), value);
}

std::string literal (const std::string& text)
{
    // The result is both a JSON and a JavaScript string literal, quotes included, so it can be
    // pasted where the script expects an expression.
    return toJsonStringLiteral (text.data(), text.size());
}

} // namespace

std::string makePageScript (const juce::StringArray& functionNames)
{
    // The var built from this pointer at the end holds the object through its reference count, so
    // the object needs no delete here.
    auto* data = new juce::DynamicObject();
    data->setProperty ("__juce__functions", toVarArray (functionNames));
    // The platform list always holds the single entry "linux"; the slider, toggle and combo box
    // lists are always empty.
    data->setProperty ("__juce__platform", toVarArray ({ "linux" }));
    data->setProperty ("__juce__sliders", juce::Array<juce::var>());
    data->setProperty ("__juce__toggles", juce::Array<juce::var>());
    data->setProperty ("__juce__comboBoxes", juce::Array<juce::var>());

    std::string body = scriptBody;
    replaceOnce (body, "PAGE_ROOT", literal (view::pageRoot));
    replaceOnce (body, "MESSAGE_EVENT", literal (view::pageMessageEventName));
    replaceOnce (body, "PROGRAM_EVENT", literal (view::programEventName));
    // The initialisation data is inserted as an object literal, not as a string, so the page reads
    // it without parsing.
    replaceOnce (body, "INITIALISATION_DATA", toPageJson (juce::var (data)));
    return body;
}

std::string makeEventScript (const juce::String& eventId, const juce::var& payload)
{
    // The argument is a JSON string literal, which is also a JavaScript string literal.
    const juce::Array<juce::var> event { eventId, payload };
    // Example: eventId "x" with payload 1 gives the JSON ["x",1], quoted as "[\"x\",1]". The
    // delivery name is followed by ("[\"x\",1]"); and the page script parses the text again on
    // arrival.
    return std::string (view::bridgeDeliveryName) + "(" + literal (toPageJson (event)) + ");";
}

} // namespace vellora::web
