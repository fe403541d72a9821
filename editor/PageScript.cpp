#include "PageScript.h"

#include <algorithm>
#include <cctype>

namespace vellora::web
{

namespace
{

// Runs in the page before any of its own scripts. Program events arrive on an EventSource;
// a native call's answer comes back in the response to its "__juce__invoke" post and is handed
// to the "__juce__complete" listeners, as JUCE's frontend library expects.
constexpr const char* scriptBody = R"js(
(function () {
  "use strict";
  var bridge = BRIDGE_PATH;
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
      fetch(bridge + "emit", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ eventId: eventId, payload: object })
      }).then(function (response) {
        return response.status === 200 ? response.json() : null;
      }).then(function (answer) {
        if (answer !== null && eventId === "__juce__invoke") dispatch("__juce__complete", answer);
      }).catch(function (error) { console.error("bridge: " + error); });
    }
  };

  window.__JUCE__ = { initialisationData: INITIALISATION_DATA, backend: backend };

  new EventSource(bridge + "events").onmessage = function (message) {
    var event = JSON.parse(message.data);
    dispatch(event.eventId, event.payload);
  };
})();
)js";

// JSON that can stand inside a <script> element: no "</script" or "<!--" can form.
std::string scriptSafeJson (const juce::var& value)
{
    return juce::JSON::toString (value, true).replace ("<", "\\u003c").toStdString();
}

juce::var toVarArray (const juce::StringArray& strings)
{
    juce::Array<juce::var> list;

    for (const auto& s : strings)
        list.add (s);

    return list;
}

void replaceOnce (std::string& text, const std::string& placeholder, const std::string& value)
{
    text.replace (text.find (placeholder), placeholder.size(), value);
}

// The index just after the '>' that closes the first tag named `name` (any letter case), or npos.
size_t endOfTag (const std::string& html, const std::string& name)
{
    const auto lower = [] (unsigned char c) { return (char) std::tolower (c); };

    for (size_t at = html.find ('<'); at != std::string::npos; at = html.find ('<', at + 1))
    {
        const auto nameEnd = at + 1 + name.size();

        if (nameEnd > html.size())
            return std::string::npos;

        const bool nameMatches = std::equal (name.begin(), name.end(), html.begin() + (std::ptrdiff_t) at + 1,
                                             [&] (char a, char b) { return a == lower ((unsigned char) b); });
        const auto next = nameEnd < html.size() ? html[nameEnd] : '\0';

        if (nameMatches && (next == '>' || std::isspace ((unsigned char) next)))
        {
            const auto close = html.find ('>', nameEnd);
            return close == std::string::npos ? std::string::npos : close + 1;
        }
    }

    return std::string::npos;
}

size_t scriptPosition (const std::string& html)
{
    for (const auto* tag : { "head", "html", "!doctype" })
        if (const auto end = endOfTag (html, tag); end != std::string::npos)
            return end;

    return 0;
}

} // namespace

std::string makePageScript (const std::string& bridgePath, const juce::StringArray& functionNames)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("__juce__functions", toVarArray (functionNames));
    data->setProperty ("__juce__platform", toVarArray ({ "linux" }));
    data->setProperty ("__juce__sliders", juce::Array<juce::var>());
    data->setProperty ("__juce__toggles", juce::Array<juce::var>());
    data->setProperty ("__juce__comboBoxes", juce::Array<juce::var>());

    std::string body = scriptBody;
    replaceOnce (body, "BRIDGE_PATH", scriptSafeJson (juce::String (bridgePath)));
    replaceOnce (body, "INITIALISATION_DATA", scriptSafeJson (juce::var (data)));
    return "<script>" + body + "</script>";
}

std::vector<std::byte> withPageScript (const std::vector<std::byte>& html, const std::string& script)
{
    const std::string text (reinterpret_cast<const char*> (html.data()), html.size());
    const auto at = scriptPosition (text);

    std::vector<std::byte> result;
    result.reserve (html.size() + script.size());
    result.insert (result.end(), html.begin(), html.begin() + (std::ptrdiff_t) at);

    for (auto c : script)
        result.push_back (std::byte (c));

    result.insert (result.end(), html.begin() + (std::ptrdiff_t) at, html.end());
    return result;
}

} // namespace vellora::web
