// values.js - how a value reads on the page: absolute clocks held in TIME
// rows as local date and time (the IEC literal on hover), everything else as
// its IEC literal, never cut without the whole text on hover.

const pad = (n, w = 2) => String(n).padStart(w, '0');

// "2026-12-26 07:31:02.345" in the browser's time zone.
export function localTime(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// "07:31:02.345"
export function clockOf(ms) {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// { text, title } for a row's value: `info` the row (type, clock), `literal`
// the IEC text, `number` the row's number (TIME in ms).
export function valueText(info, literal, number) {
  if (literal === null || literal === undefined) return { text: '–', title: 'not sampled yet' };
  if (info.clock && typeof number === 'number') {
    const t = localTime(number);
    // 0 is a clock never set (the block has not run yet): show the literal.
    if (t && number !== 0) return { text: t, title: `${literal} (local time)` };
  }
  return { text: literal, title: literal };
}
