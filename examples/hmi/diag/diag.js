// Shared by the diagnostics pages: the navigation, the link mark, reading
// and writing variables by posting items, variable names, symbol and map
// files. The pages ask the controller only through read and write items.
"use strict";

const Diag = (() => {
  const PAGES = [
    ["/index.html", "Operator page"],
    ["/diag/index.html", "Status"],
    ["/diag/cycle.html", "Cycle"],
    ["/diag/trend.html", "Trend"],
    ["/diag/watch.html", "Watch"],
    ["/diag/io.html", "I/O"],
  ];
  // The controller takes a request of at most 1023 bytes, head and body in
  // one piece, and its reply holds at most 511 bytes with a head of about 65.
  // A browser's head is some 400 to 600 bytes, so bodies stay short and
  // answers are estimated from the widest text each item can give.
  const BODY_BUDGET = 360;
  const ANSWER_BUDGET = 400;
  const TIMEOUT_MS = 2000;
  const SYMBOL_LIMIT = 20000;

  const FAULTS = {
    0x8001: "opcode outside the action set",
    0x8002: "operand mode or action without a routine",
    0x8003: "more than 1024 bit changes in one pass",
    0x8004: "no program loaded",
    0x8005: "combination code 3 in a test entry",
    0x8006: "index outside its area, or the walk left the image",
    0x8007: "test kind 8..15",
    0x8008: "bit write on a float or an unknown area",
    0x8009: "write kind not valid for a bit",
    0x800A: "sense 6..15",
    0x800B: "comparison operand not valid for its kind",
    0x800C: "call stack overflow or return without a call",
    0x800D: "the pass outlasted the watchdog",
  };

  class AnswerError extends Error {
    constructor(kind, message) {
      super(message);
      this.kind = kind;  // "lost": no answer; "login": the password page came back
    }
  }

  // One request at a time per page: the server gives one address two
  // connections, and the page's own files and a second tab need the other.
  let chain = Promise.resolve();
  function post(body) {
    const run = () => {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
      return fetch("/items", { method: "POST", body, referrerPolicy: "no-referrer",
                               signal: abort.signal })
        .then(reply => {
          if (!reply.ok) throw new AnswerError("lost", "reply " + reply.status);
          return reply.text();
        })
        .then(text => {
          if (text.startsWith("<")) throw new AnswerError("login", "not logged in");
          return text;
        }, error => {
          throw error instanceof AnswerError ? error : new AnswerError("lost", "no answer");
        })
        .finally(() => clearTimeout(timer));
    };
    const p = chain.then(run, run);
    chain = p.catch(() => {});
    return p.then(text => { setLink("ok"); return text; },
                  error => { setLink(error.kind || "lost"); throw error; });
  }

  // The widest answer an item can give: a bit 1 character, a word 6, a long
  // or timer 11, a float in %.7g 13.
  function answerWidth(item) {
    const letter = item[0].toUpperCase();
    if ("IOUB".includes(letter)) return 1;
    if ("CM".includes(letter)) return 6;
    if (letter === "F") return 14;
    return 11;
  }

  // The answers to read items, in their order; split into as many requests
  // as the server's bounds need.
  async function read(items) {
    const answers = [];
    let chunk = [];
    let body = 0;
    let width = 0;
    const flush = async () => {
      if (chunk.length === 0) return;
      const parts = (await post(chunk.join(";"))).split(";");
      if (parts.length !== chunk.length) {
        setLink("lost");
        throw new AnswerError("lost", "unexpected answer");
      }
      answers.push(...parts);
      chunk = [];
      body = 0;
      width = 0;
    };
    for (const item of items) {
      const w = answerWidth(item) + 1;
      if (chunk.length > 0 && (body + item.length + 1 > BODY_BUDGET || width + w > ANSWER_BUDGET)) {
        await flush();
      }
      chunk.push(item);
      body += item.length + 1;
      width += w;
    }
    await flush();
    return answers;
  }

  function write(items) {
    return post(items.join(";"));
  }

  // --- the navigation and the link mark ---

  let linkMark = null;
  let lastAnswer = null;
  function setLink(state) {
    if (state === "ok") lastAnswer = new Date();
    if (!linkMark) return;
    linkMark.className = "link " + (state === "ok" ? "ok" : "lost");
    linkMark.textContent = state === "ok" ? "controller answers"
      : state === "login" ? "not logged in: open a page with ?password=..."
      : "no answer" + (lastAnswer ? " since " + lastAnswer.toLocaleTimeString() : "");
    document.body.classList.toggle("no-answer", state !== "ok");
  }
  function linkState() {
    return linkMark ? linkMark.classList.contains("ok") : false;
  }

  function navigation() {
    const nav = document.createElement("nav");
    for (const [href, label] of PAGES) {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = label;
      if (location.pathname === href) a.className = "here";
      nav.appendChild(a);
    }
    linkMark = document.createElement("span");
    linkMark.className = "link";
    linkMark.id = "link";
    linkMark.textContent = "asking...";
    nav.appendChild(linkMark);
    document.body.prepend(nav);
  }

  // Runs step again and again, the next one ms after the last has ended, so
  // a slow answer never piles requests up behind it.
  function every(ms, step) {
    const next = async () => {
      const began = Date.now();
      try {
        await step();
      } catch (error) {
        if (!(error instanceof AnswerError)) console.warn(error);
      }
      setTimeout(next, Math.max(50, ms - (Date.now() - began)));
    };
    next();
  }

  // --- variables ---

  const DEFAULT_TYPE = { I: "BOOL", O: "BOOL", U: "BOOL", T: "TIME", C: "INT", M: "INT", F: "REAL",
                         L: "DINT" };

  // "M10", "u5", "B5" (= U5): an area letter and an index 0..9999 (timers
  // 0..99), as the items take them. null when it is no such name.
  function parseAddress(text) {
    const m = /^([IOUBTCMFLiouvbtcmfl])(\d{1,4})$/.exec(text.trim());
    if (!m) return null;
    let area = m[1].toUpperCase();
    if (area === "B") area = "U";
    const index = Number(m[2]);
    if (area === "T" && index > 99) return null;
    return { area, index };
  }

  function addressVariable(text) {
    const a = parseAddress(text);
    if (!a) return null;
    return makeVariable(a.area + a.index, a.area, a.index, -1, DEFAULT_TYPE[a.area]);
  }

  // A variable the pages read: its label, the read item, how to take the
  // answer and whether a write item can set it.
  function makeVariable(label, area, index, bit, type, enumValues) {
    const cell = area + index + (bit >= 0 ? "." + bit : "");
    let item = area + index;
    if (area === "F") item += "(%.7g)";
    else if (area === "L" && ["UDINT", "DWORD", "TIME"].includes(type)) item += "(%u)";
    return { label, area, index, bit, type, cell, item, enumValues: enumValues || null };
  }

  function decode(v, answer) {
    if (answer === undefined || answer.startsWith("[")) return null;
    if (v.area === "F") return parseFloat(answer);
    let n = Number(answer);
    if (!Number.isFinite(n)) return null;
    if (v.bit >= 0) return (n >> v.bit) & 1;
    switch (v.type) {
      case "UINT": case "WORD": return n & 0xFFFF;
      case "SINT": return ((n & 0xFF) << 24) >> 24;
      case "USINT": case "BYTE": return n & 0xFF;
      default: return n;
    }
  }

  function show(v, value) {
    if (value === null || value === undefined) return "-";
    if (v.area === "F") return Number.isInteger(value) ? value.toFixed(1) : String(value);
    if (v.type === "WORD" || v.type === "DWORD" || v.type === "BYTE") {
      return value + " (16#" + value.toString(16).toUpperCase() + ")";
    }
    if (v.enumValues) {
      const name = Object.keys(v.enumValues).find(k => v.enumValues[k] === value);
      if (name) return name + " (" + value + ")";
    }
    return String(value);
  }

  const INT_RANGES = {
    BOOL: [0, 1], SINT: [-128, 127], USINT: [0, 255], BYTE: [0, 255], INT: [-32768, 32767],
    UINT: [0, 65535], WORD: [0, 65535], DINT: [-2147483648, 2147483647], UDINT: [0, 4294967295],
    DWORD: [0, 4294967295], TIME: [0, 4294967295],
  };

  // The write item that sets v to what was typed, or an Error saying why
  // not: the type is checked here, since the controller takes any text and
  // makes a number of what it can.
  function writeItem(v, text) {
    const t = text.trim();
    if (v.area === "T") {
      return new Error("timers are read here; their presets are set over the link "
                       + "(veltrona-link write T" + v.index + "=1500)");
    }
    if (v.bit >= 0) {
      return new Error("a bit in a word: the items write whole words, which would undo what the "
                       + "program changes in the other bits meanwhile");
    }
    if (v.area === "F") {
      if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return new Error("not a number");
      const f = Number(t);
      if (!Number.isFinite(f) || Math.abs(f) > 3.4028234e38) return new Error("beyond a REAL");
      return v.item.replace(/\(.*$/, "") + "=" + t;
    }
    let n;
    if (v.type === "BOOL" && /^(true|false)$/i.test(t)) n = /^true$/i.test(t) ? 1 : 0;
    else if (/^[+-]?\d+$/.test(t)) n = Number(t);
    else if (/^0x[0-9a-f]+$/i.test(t) || /^16#[0-9a-f]+$/i.test(t)) n = parseInt(t.replace(/^(0x|16#)/i, ""), 16);
    else if (v.enumValues && t in v.enumValues) n = v.enumValues[t];
    else return new Error(v.type === "BOOL" ? "a bit takes 0 or 1" : "not a whole number");
    let [low, high] = INT_RANGES[v.type] || [-32768, 65535];
    if (v.enumValues === null && v.label === v.cell && (v.area === "M" || v.area === "C")) {
      [low, high] = [-32768, 65535];  // a bare word takes either reading
    }
    if (n < low || n > high) return new Error(v.type + " takes " + low + " to " + high);
    // A long cell is sent as its signed reading, which every decimal
    // conversion takes whole.
    if (v.area === "L") n = n | 0;
    return v.area + v.index + "=" + n;
  }

  // A program's name (any case) from symbols, else an address; null when
  // it is neither.
  function resolve(symbols, name) {
    if (symbols) {
      const lower = name.toLowerCase();
      const v = symbols.variables.find(x => x.label.toLowerCase() === lower);
      if (v) return v;
    }
    return addressVariable(name);
  }

  // The names that hold what is typed, a few dozen at most, offered in the
  // datalist list: a program's thousands of array elements would make a
  // list nobody reads, and a slow one.
  const SUGGESTIONS = 40;
  function suggest(list, symbols, typed) {
    const wanted = typed.trim().toLowerCase();
    const found = [];
    for (const v of symbols.variables) {
      if (v.label.toLowerCase().includes(wanted) || v.cell.toLowerCase() === wanted) found.push(v);
      if (found.length >= SUGGESTIONS) break;
    }
    list.replaceChildren(...found.map(v => {
      const option = document.createElement("option");
      option.value = v.label;
      option.label = v.cell + " " + v.type;
      return option;
    }));
  }

  // Names offered in list, following what is typed in input.
  function offerNames(input, list, symbols) {
    input.addEventListener("input", () => suggest(list, symbols, input.value));
    suggest(list, symbols, "");
  }

  // --- symbol and map files beside the pages ---

  // The program's names from /diag/program.sym (the compiler's symbol
  // file), every array element written out; null when there is none.
  async function loadSymbols() {
    let reply;
    try {
      reply = await fetch("/diag/program.sym", { cache: "no-store" });
    } catch (error) {
      return null;
    }
    if (!reply.ok) return null;
    let file;
    try {
      file = JSON.parse(await reply.text());
    } catch (error) {
      return null;  // not found or not logged in: the server's page, not JSON
    }
    if (file.format !== "veltrona-symbols" || !(file.version <= 1) || !Array.isArray(file.symbols)) {
      return null;
    }
    // The pages come with an empty file, which an upload with --symbols replaces.
    if (file.symbols.length === 0 && !file.program) return null;
    const variables = [];
    for (const e of file.symbols) {
      for (const [name, area, index, bit] of elements(e)) {
        if (variables.length >= SYMBOL_LIMIT) break;
        variables.push(makeVariable(name, area, index, bit, e.type, e.enum));
      }
    }
    return { program: file.program || "", sources: file.sources || [], variables };
  }

  // [name, area, index, bit] of an entry's scalar or of each element of its
  // array, the last dimension varying fastest.
  function elements(e) {
    const bit = Number.isInteger(e.bit) ? e.bit : -1;
    if (!Array.isArray(e.dims) || e.dims.length === 0) return [[e.name, e.area, e.index, bit]];
    const out = [];
    const dims = e.dims;
    const counts = dims.map(([low, high]) => high - low + 1);
    const total = counts.reduce((a, b) => a * b, 1);
    const stride = e.stride || 1;
    for (let k = 0; k < total && k < SYMBOL_LIMIT; ++k) {
      const at = [];
      let rest = k;
      for (let d = dims.length - 1; d >= 0; --d) {
        at.unshift(dims[d][0] + rest % counts[d]);
        rest = Math.floor(rest / counts[d]);
      }
      const name = e.name.replace("[]", "[" + at.join(", ") + "]");
      if (bit >= 0) {
        const b = bit + k * stride;
        out.push([name, e.area, e.index + Math.floor(b / 16), b % 16]);
      } else {
        out.push([name, e.area, e.index + k * stride, -1]);
      }
    }
    return out;
  }

  // The map veltrona-st --map writes ("OFFSET file:line", offsets in hex),
  // from /diag/program.map; null when there is none.
  async function loadMap() {
    try {
      const reply = await fetch("/diag/program.map", { cache: "no-store" });
      if (!reply.ok) return null;
      const text = await reply.text();
      // The pages come with an empty map, which an upload with --map replaces.
      if (text.startsWith("<")) return null;
      const steps = new Map();
      for (const line of text.split("\n")) {
        const m = /^([0-9A-Fa-f]+) (.*):(\d+)\s*$/.exec(line);
        if (m) steps.set(parseInt(m[1], 16), m[2] + ":" + m[3]);
      }
      return steps.size > 0 ? steps : null;
    } catch (error) {
      return null;
    }
  }

  // --- kept in the browser between visits ---

  function load(key, fallback) {
    try {
      const v = JSON.parse(localStorage.getItem("veltrona." + key));
      return v === null ? fallback : v;
    } catch (error) {
      return fallback;
    }
  }
  function save(key, value) {
    try {
      localStorage.setItem("veltrona." + key, JSON.stringify(value));
    } catch (error) {
      // private windows may refuse; the page works without
    }
  }

  function faultName(code) {
    return FAULTS[code] || (code === 0 ? "no fault" : "unknown code");
  }

  function hex4(n) {
    return (n & 0xFFFF).toString(16).toUpperCase().padStart(4, "0");
  }

  // The first index of the -STATS= figures, a setting of the pages.
  function statsAt() {
    const q = new URLSearchParams(location.search).get("stats");
    const n = q !== null ? Number(q) : load("statsAt", 9000);
    return Number.isInteger(n) && n >= 0 && n <= 9986 ? n : 9000;
  }

  // A table cell of text appended to the row tr; the cell.
  function cell(tr, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }

  function download(name, text) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  }

  // --- charts ---

  const COLOURS = ["#4cdc6a", "#5aa9ff", "#f0c24c", "#ff7b7b", "#c792ea", "#4fd6d6", "#ff9f5a",
                   "#b4c5e0"];

  // An axis in the pages' colours; side 3 is the left, 1 the right.
  function axis(scale, side, label) {
    return { scale, side, label, stroke: "#9fb0c8", labelSize: 18,
             grid: { show: side === 3, stroke: "#2f3a4b", width: 1 },
             ticks: { stroke: "#3b4556", width: 1 } };
  }

  function chartWidth(el) {
    return Math.max(320, el.clientWidth - 8);
  }

  // uPlot is bundled beside the pages at build time; a page folder copied
  // from the sources without the build lacks it, and the page says so.
  function haveCharts(where) {
    if (typeof uPlot === "function") return true;
    where.textContent = "The chart library is missing: upload the built pages (build/hmi/ "
                        + "or /usr/share/veltrona/examples/hmi/), not examples/hmi/ from the sources.";
    where.className = "note warn";
    return false;
  }

  // The pages load this script at the end of their body, so the navigation
  // is there before the first answer comes.
  if (document.body) navigation();
  else document.addEventListener("DOMContentLoaded", navigation);

  return { AnswerError, read, write, post, every, parseAddress, addressVariable, makeVariable,
           resolve, offerNames, decode, show, writeItem, loadSymbols, loadMap, load, save,
           faultName, hex4, statsAt, cell, download, haveCharts, linkState, COLOURS, axis, chartWidth };
})();
