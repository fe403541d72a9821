// Calls the program's native functions by name through window.__JUCE__, the way JUCE's web
// frontend library does: each call is an "__juce__invoke" event whose answer comes back as a
// "__juce__complete" event with the same id.
(function () {
  "use strict";
  var backend = window.__JUCE__.backend;
  var waiting = new Map();
  var nextResultId = 1;

  backend.addEventListener("__juce__complete", function (answer) {
    var resolve = waiting.get(answer.promiseId);
    if (resolve) {
      waiting.delete(answer.promiseId);
      resolve(answer.result);
    }
  });

  window.nativeFunction = function (name) {
    return function () {
      var params = Array.prototype.slice.call(arguments);
      var resultId = nextResultId++;
      return new Promise(function (resolve) {
        waiting.set(resultId, resolve);
        backend.emitEvent("__juce__invoke", { name: name, params: params, resultId: resultId });
      });
    };
  };

  window.hasNativeFunction = function (name) {
    return window.__JUCE__.initialisationData.__juce__functions.indexOf(name) >= 0;
  };
})();
