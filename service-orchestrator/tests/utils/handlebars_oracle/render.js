// Renders templates with the reference Handlebars implementation, for comparison with ours.
// Usage: node render.js <input.json>
//   input: {"context": {...}, "templates": ["...", ...]}
//   output (stdout): a JSON array, per template {"output": "..."} or {"error": "..."}
'use strict';
const fs = require('fs');
const Handlebars = require('handlebars');

const truthy = (v) => !!v && !(Array.isArray(v) && v.length === 0);
const args = (list) => Array.prototype.slice.call(list, 0, list.length - 1);

const hb = Handlebars.create();
hb.logger.level = 'error';  // keep the {{log}} cases off stdout
hb.registerHelper({
  eq: (a, b) => a === b,
  ne: (a, b) => a !== b,
  gt: (a, b) => a > b,
  gte: (a, b) => a >= b,
  lt: (a, b) => a < b,
  lte: (a, b) => a <= b,
  and: function () { return args(arguments).every(truthy); },
  or: function () { return args(arguments).some(truthy); },
  not: (a) => !truthy(a),
  len: (v) => Array.isArray(v) ? v.length
    : (v && typeof v === 'object') ? Object.keys(v).length
    : typeof v === 'string' ? [...v].length : 0,
  raw: (options) => options.fn(),
});

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = input.templates.map((text) => {
  try {
    return { output: hb.compile(text)(input.context) };
  } catch (e) {
    return { error: String(e.message) };
  }
});
process.stdout.write(JSON.stringify(results));
