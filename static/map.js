// The dashboard's map: one canvas in Web Mercator with raster tiles from a
// slippy-map template, the picture's events as symbols by CoT type, drawn
// shapes, movement tracks and a selection mark; mouse, touch, wheel and key
// input; positions as degrees and as MGRS. No map library and no online
// service: when no tile loads, everything else still draws.
//
//   import { TacMap, isEmergency, formatLatLon, mgrs, tileURL } from './map.js';
//
//   const map = new TacMap(container, {
//     tileUrl,                      // template; default: the first base map's
//     center: { lat, lon },         // default 30, 0
//     zoom,                         // default 3, kept within 1..19
//     onSelect(item),               // a tap or click: the item hit, or null
//     onMove(center, zoom),         // the view changed (center { lat, lon })
//     onContext(latLon, point),     // right click or a touch held 600 ms:
//                                   //   { lat, lon } and canvas { x, y }
//     onDismiss(),                  // every pointer press (close menus)
//   });
//
// Items are eventView records as the server sends them: uid (required),
// type, callsign, lat, lon, course (degrees), speed (m/s) and shape
// ({ points: [[lat, lon]...], closed, radius, minor, angle, stroke, fill,
// width, route }). Values that are missing, not finite numbers or out of
// range are left out or clamped; an item without a uid is ignored. The
// records are kept as given.
//
//   map.setItems(list)        replace all items
//   map.upsert(item)          add or replace one by uid (the selection follows)
//   map.remove(uid)           remove one (clears the selection when it was it)
//   map.setTracks(tracks)     { uid: { points: [{ lat, lon } | [lat, lon] ...] } }
//   map.select(item | null)   the selection mark; map.selected is the record
//   map.setTileURL(template)  switch tiles (empties the tile cache)
//   map.setView(lat, lon, zoom?)   centre (and zoom); reports onMove
//   map.zoomAt(change, x, y)  zoom keeping the point under (x, y); reports onMove
//   map.panBy(dx, dy)         pan by pixels (content follows); no onMove
//   map.fit(items?)           show all (or the given) positions; false if none
//   map.hitTest(x, y)         the item drawn nearest to a canvas point, or null
//   map.toScreen(lat, lon) -> { x, y }    map.toLatLon(x, y) -> { lat, lon }
//   map.draw()                redraw on the next animation frame (coalesced)
//   map.destroy()             stop timers and observers, remove the canvas
//   read-only: w, h (CSS pixels), zoom, center, items (Map uid -> record,
//   insertion order), tracks, tileUrl, canvas
//
// Canvas points are CSS pixels from the canvas's top left corner.
//
// Also exported: mgrs(lat, lon) -> "33T WN 12345 67890" ("" outside 80° S to
// 84° N), formatLatLon(lat, lon), isEmergency(item), tileURL(template, z, x, y)
// (one tile's address, e.g. for an attribution host), usableTemplate(template)
// (whether the map can ask tiles of it) and MIN_ZOOM, MAX_ZOOM.
//
// Tiles: the browser fetches them (the document's image policy must name
// the template's origin); 600 are cached, first in first out. A tile is
// asked for anonymously for cross-origin use; when that fails it is tried
// once without, and a host that works only so is remembered. A failed tile
// still in view is asked for again after 30 s. While a tile loads, the
// matching quarter of its loaded parent stands in.
import { t } from './core.js';
import { BASEMAPS } from './basemaps.js';

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 19;
const TILE = 256;
const MAX_LAT = 85.05; // what the projection draws
const MAX_CENTER_LAT = 85; // where the view centre may go
const CACHE_TILES = 600;
const RETRY_MS = 30000; // a failed tile in view is asked for again after this
const PULSE_MS = 120;
const HIT_PX = 18;
const LONG_PRESS_MS = 600;
const KEY_PAN_PX = 80;
const MARGIN_PX = 40; // symbols further outside the canvas are not drawn
const LABEL_CHARS = 64;
const MAX_PATH_POINTS = 20000;
// With this many items and tracks the drawn overlay is kept and reused for
// frames whose view and content did not change (tiles arriving, the pulse,
// a selection), and moved rather than redrawn while a gesture goes on.
const LAYER_MIN = 400;
const SETTLE_MS = 160; // a moved overlay is drawn afresh this long after the last move

const TRACK_COLOUR = 'rgba(242,107,29,0.85)';
const HALO = 'rgba(10,12,14,0.85)';
const LABEL_FILL = '#f4f5f6';
const VEIL = 'rgba(10,12,14,0.28)';
const RED = '#e5534b';
const ORANGE = '#f26b1d';
const GREY = '#9da4ad';

// Fill and outline of unit symbols by the affiliation letter.
const AFFILIATION = {
  f: ['#4f9cf0', '#0b2a4a'],
  a: ['#4f9cf0', '#0b2a4a'],
  h: ['#ef5b51', '#4a0d0a'],
  s: ['#ef5b51', '#4a0d0a'],
  j: ['#ef5b51', '#4a0d0a'],
  k: ['#ef5b51', '#4a0d0a'],
  n: ['#45c07f', '#0b3a22'],
};
const OTHER_AFFILIATION = ['#f0c64a', '#4a3a0b'];

// Symbols that are plain boxes: width and height.
const BOXES = { square: [18, 18], rect: [24, 14] };
const OTHER_BOX = [10, 10];
// How far each unit symbol reaches from its centre, outline and corners
// included, in CSS pixels across and up.
const SYMBOL_REACH = { diamond: 12.5, square: 10.5, dome: [12.5, 14], rect: [13.5, 8.5], circle: 10 };

function fillStroke(g, fill, outline, width) {
  g.fillStyle = fill;
  g.fill();
  g.lineWidth = width;
  g.strokeStyle = outline;
  g.stroke();
}

// ----- functions -----

// An emergency alert that is not its cancellation.
export function isEmergency(item) {
  const type = item && typeof item.type === 'string' ? item.type : '';
  return type.startsWith('b-a-o-') && !type.startsWith('b-a-o-can');
}

// "33.50000° S  151.25000° E": zero counts as north and east.
export function formatLatLon(lat, lon) {
  return `${Math.abs(lat).toFixed(5)}° ${lat < 0 ? 'S' : 'N'}  ${Math.abs(lon).toFixed(5)}° ${lon < 0 ? 'W' : 'E'}`;
}

// The address of one tile: the first "{z}", "{x}", "{y}", "{-y}" and "{s}"
// of the template filled in (x already wrapped into the world).
export function tileURL(template, z, x, y) {
  return String(template)
    .replace('{z}', () => String(z))
    .replace('{x}', () => String(x))
    .replace('{-y}', () => String(2 ** z - 1 - y))
    .replace('{y}', () => String(y))
    .replace('{s}', () => 'abc'[(x + y) % 3]);
}

// A template the map asks tiles of: an http(s) address (relative ones
// against the page) with a zoom and both coordinates.
export function usableTemplate(template) {
  if (typeof template !== 'string' || !template || template.length > 4096) return false;
  if (!template.includes('{z}') || !template.includes('{x}') || !(template.includes('{y}') || template.includes('{-y}')))
    return false;
  try {
    const u = new URL(tileURL(template, 0, 0, 0), location.href);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch (e) {
    return false;
  }
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const clampZoom = (z) => clamp(z, MIN_ZOOM, MAX_ZOOM);
const wrapLon = (lon) => {
  const l = ((((lon + 180) % 360) + 360) % 360) - 180;
  return l === -180 && lon > 0 ? 180 : l;
};

// Web Mercator on the unit square: x, y in 0..1 of the world width.
function mercX(lon) {
  return (lon + 180) / 360;
}
function mercY(lat) {
  const s = Math.sin((clamp(lat, -MAX_LAT, MAX_LAT) * Math.PI) / 180);
  return 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI);
}
function latOfY(y) {
  return (Math.atan(Math.sinh(Math.PI - 2 * Math.PI * y)) * 180) / Math.PI;
}

// ----- MGRS -----

// UTM on WGS 84 with Krüger's series to the sixth power of n, then the
// standard MGRS lettering, with the Norway and Svalbard zones.
const WGS_A = 6378137;
const WGS_F = 1 / 298.257223563;
const UTM_K0 = 0.9996;
const N = WGS_F / (2 - WGS_F);
const E = Math.sqrt(WGS_F * (2 - WGS_F));
const RECT_A = (WGS_A / (1 + N)) * (1 + N ** 2 / 4 + N ** 4 / 64 + N ** 6 / 256);
const ALPHA = [
  N / 2 - (2 * N ** 2) / 3 + (5 * N ** 3) / 16 + (41 * N ** 4) / 180 - (127 * N ** 5) / 288 + (7891 * N ** 6) / 37800,
  (13 * N ** 2) / 48 - (3 * N ** 3) / 5 + (557 * N ** 4) / 1440 + (281 * N ** 5) / 630 - (1983433 * N ** 6) / 1935360,
  (61 * N ** 3) / 240 - (103 * N ** 4) / 140 + (15061 * N ** 5) / 26880 + (167603 * N ** 6) / 181440,
  (49561 * N ** 4) / 161280 - (179 * N ** 5) / 168 + (6601661 * N ** 6) / 7257600,
  (34729 * N ** 5) / 80640 - (3418889 * N ** 6) / 1995840,
  (212378941 * N ** 6) / 319334400,
];
const BANDS = 'CDEFGHJKLMNPQRSTUVWXX';
const COLUMN_SETS = ['ABCDEFGH', 'JKLMNPQR', 'STUVWXYZ'];
const ROWS_ODD = 'ABCDEFGHJKLMNPQRSTUV';
const ROWS_EVEN = 'FGHJKLMNPQRSTUVABCDE';

function utmZone(lat, lon) {
  // Longitude 180 is the eastern edge of zone 60.
  let zone = lon >= 180 ? 60 : Math.floor((lon + 180) / 6) + 1;
  if (lat >= 56 && lat < 64 && lon >= 3 && lon < 12) zone = 32; // south-west Norway
  if (lat >= 72) {
    // Svalbard: zones 32, 34 and 36 are not used above 72 degrees.
    if (lon >= 0 && lon < 9) zone = 31;
    else if (lon >= 9 && lon < 21) zone = 33;
    else if (lon >= 21 && lon < 33) zone = 35;
    else if (lon >= 33 && lon < 42) zone = 37;
  }
  return zone;
}

function utm(lat, lon, zone) {
  const phi = (lat * Math.PI) / 180;
  const lam = ((lon - (zone * 6 - 183)) * Math.PI) / 180;
  const sin = Math.sin(phi);
  const tau = Math.sinh(Math.atanh(sin) - E * Math.atanh(E * sin));
  const xi0 = Math.atan2(tau, Math.cos(lam));
  const eta0 = Math.atanh(Math.sin(lam) / Math.sqrt(1 + tau * tau));
  let xi = xi0;
  let eta = eta0;
  for (let j = 1; j <= 6; j++) {
    xi += ALPHA[j - 1] * Math.sin(2 * j * xi0) * Math.cosh(2 * j * eta0);
    eta += ALPHA[j - 1] * Math.cos(2 * j * xi0) * Math.sinh(2 * j * eta0);
  }
  const easting = 500000 + UTM_K0 * RECT_A * eta;
  const northing = UTM_K0 * RECT_A * xi + (lat < 0 ? 10000000 : 0);
  return { easting, northing };
}

// "33T WN 12345 67890" (1-metre precision, truncated); "" outside the UTM
// bands (below 80° S, above 84° N) and for values that are no position.
export function mgrs(lat, lon) {
  if (!finite(lat) || !finite(lon) || lat < -80 || lat > 84 || lon < -180 || lon > 180) return '';
  const zone = utmZone(lat, lon);
  const band = BANDS[Math.floor((lat + 80) / 8)];
  const { easting, northing } = utm(lat, lon, zone);
  const set = ((zone - 1) % 6) + 1;
  const column = COLUMN_SETS[(set - 1) % 3][Math.floor(easting / 100000) - 1] || '?';
  const row = (set % 2 === 0 ? ROWS_EVEN : ROWS_ODD)[Math.floor(northing / 100000) % 20];
  const digits = (v) => String(Math.floor(v) % 100000).padStart(5, '0');
  return `${zone}${band} ${column}${row} ${digits(easting)} ${digits(northing)}`;
}

// ----- items -----

const colourOK = new Map(); // CSS colour text -> whether the browser takes it
function cssColour(text, fallback) {
  if (typeof text !== 'string' || !text || text.length > 64) return fallback;
  let ok = colourOK.get(text);
  if (ok === undefined) {
    ok = CSS.supports('color', text);
    if (colourOK.size > 1000) colourOK.clear();
    colourOK.set(text, ok);
  }
  return ok ? text : fallback;
}

function labelText(callsign) {
  if (typeof callsign !== 'string' || !callsign) return '';
  return callsign.length > LABEL_CHARS ? callsign.slice(0, LABEL_CHARS - 1) + '…' : callsign;
}

const validLat = (v) => finite(v) && v >= -90 && v <= 90;
const validLon = (v) => finite(v) && v >= -180 && v <= 180;

// A line of points on the unit square, each point placed beside the one
// before it so that a line across the antimeridian takes the short way:
// { xs, ys, minX, maxX, minY, maxY } or null with fewer than min points.
function pathOf(points, min) {
  if (!Array.isArray(points)) return null;
  const n = Math.min(points.length, MAX_PATH_POINTS);
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  let k = 0;
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (let i = 0; i < n; i++) {
    const p = points[i];
    let lat;
    let lon;
    if (Array.isArray(p)) [lat, lon] = p;
    else if (p && typeof p === 'object') ({ lat, lon } = p);
    if (!validLat(lat) || !validLon(lon)) continue;
    let x = mercX(lon);
    if (k > 0) x += Math.round(xs[k - 1] - x);
    const y = mercY(lat);
    xs[k] = x;
    ys[k] = y;
    k++;
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  if (k < min) return null;
  return { xs: xs.subarray(0, k), ys: ys.subarray(0, k), minX, maxX, minY, maxY };
}

// What drawing needs of an item, worked out once when it arrives.
function prepare(item) {
  if (!item || typeof item !== 'object') return null;
  const uid = typeof item.uid === 'number' ? String(item.uid) : item.uid;
  if (typeof uid !== 'string' || !uid) return null;
  const type = typeof item.type === 'string' ? item.type : '';
  const p = {
    uid,
    item,
    type,
    label: labelText(item.callsign),
    hasPos: validLat(item.lat) && validLon(item.lon),
    lat: 0,
    lon: 0,
    kind: 'other',
    shape: null,
  };
  if (p.hasPos) {
    p.lat = item.lat;
    p.lon = item.lon;
  }
  const s = item.shape;
  if (s && typeof s === 'object') {
    const path = pathOf(s.points, 1);
    const radius = finite(s.radius) && s.radius > 0 ? Math.min(s.radius, 2e7) : 0;
    if (radius && (!path || path.xs.length < 2) && p.hasPos) {
      p.shape = {
        ellipse: true,
        radius,
        minor: finite(s.minor) && s.minor > 0 ? Math.min(s.minor, 2e7) : radius,
        angle: finite(s.angle) ? s.angle : 0,
      };
    } else if (path && path.xs.length >= 2) {
      p.shape = { ellipse: false, path, closed: s.closed === true, route: s.route === true };
    }
    if (p.shape) {
      p.shape.stroke = cssColour(s.stroke, ORANGE);
      p.shape.fill = s.fill ? cssColour(s.fill, '') : '';
      p.shape.width = finite(s.width) && s.width > 0 ? clamp(s.width, 1.5, 6) : 2;
    }
  }
  // A position at exactly 0, 0 is no position; so is one at a pole's corner.
  p.drawn =
    !!p.shape ||
    (p.hasPos && !(p.lat === 0 && p.lon === 0) && !(Math.abs(p.lat) > 89.9 && Math.abs(p.lon) > 179.9));
  if (p.hasPos) {
    p.mx = mercX(p.lon);
    p.my = mercY(p.lat);
  }
  if (isEmergency(item)) p.kind = 'emergency';
  else if (/^a-/.test(type)) {
    p.kind = 'unit';
    const parts = type.split('-');
    const aff = (parts[1] || '').toLowerCase();
    [p.fill, p.outline] = AFFILIATION[aff] || OTHER_AFFILIATION;
    const dim = parts[2] || 'G';
    if ('hsjk'.includes(aff) && aff) p.symbol = 'diamond';
    else if (aff === 'n') p.symbol = 'square';
    else if (aff === 'f' || aff === 'a') p.symbol = dim === 'A' ? 'dome' : 'rect';
    else p.symbol = 'circle';
    p.infantry = /^a-[a-z]-G-U-C-I/i.test(type);
    p.heading = finite(item.course) && finite(item.speed) && item.speed > 0.5 ? (item.course * Math.PI) / 180 : null;
  } else if (type.startsWith('b-m-p') || type.startsWith('b-i') || type.startsWith('b-r')) {
    p.kind = 'pin';
    p.fill = type.startsWith('b-r') ? RED : ORANGE;
  }
  return p;
}

// ----- the map -----

export class TacMap {
  #el;
  #canvas;
  #ctx;
  #opts;
  #lat = 30;
  #lon = 0;
  #zoom = 3;
  #w = 1;
  #h = 1;
  #dpr = 1;
  #items = new Map(); // uid -> record
  #prep = new Map(); // uid -> prepared
  #emergencies = 0;
  #tracks = {};
  #trackPaths = [];
  #selected = null;
  #tileUrl = '';
  #tilesOn = false;
  #tiles = new Map(); // "z/x/y" -> { img, loaded, failed, at, plain }
  #plainHosts = new Set(); // hosts whose tiles load only without CORS
  #retryTimer = 0;
  #retryDue = 0;
  #frame = 0;
  #pulse = 0;
  #pulseTimer = 0;
  #observer = null;
  #pointers = new Map();
  #gesture = null; // { kind: 'press'|'drag'|'pinch'|'done', ... }
  #pressTimer = 0;
  #heldContext = -Infinity; // when a held touch last asked for the context menu
  #font = 'sans-serif';
  #listeners = [];
  #sprites = new Map(); // symbol look -> { img, rx, ry }, for the current pixel ratio
  #gen = 0; // counts changes of the items and tracks
  #layer = null; // { canvas, ctx, key, gen, W, ox, oy }: the overlay last drawn
  #movedAt = -Infinity; // when a gesture last moved the view
  #settleTimer = 0;
  #destroyed = false;

  constructor(container, options = {}) {
    this.#el = container;
    this.#opts = options;
    const c = document.createElement('canvas');
    c.tabIndex = 0;
    c.setAttribute('role', 'img');
    c.setAttribute('aria-label', t('Map'));
    c.className = 'tac-map';
    c.style.cssText = 'display:block;touch-action:none;user-select:none;cursor:grab;outline-offset:-2px';
    this.#canvas = c;
    this.#ctx = c.getContext('2d');
    container.append(c);
    const center = options.center;
    if (center && validLat(center.lat) && validLon(center.lon)) {
      this.#lat = clamp(center.lat, -MAX_CENTER_LAT, MAX_CENTER_LAT);
      this.#lon = center.lon;
    }
    if (finite(options.zoom)) this.#zoom = clampZoom(options.zoom);
    this.#setTemplate(options.tileUrl === undefined || options.tileUrl === null ? BASEMAPS[0].url : options.tileUrl);
    this.#font = getComputedStyle(container).fontFamily || 'sans-serif';
    this.#resize();
    this.#observer = new ResizeObserver(() => this.#resize());
    this.#observer.observe(container);
    this.#pulseTimer = setInterval(() => {
      this.#pulse = (this.#pulse + 1) % 20;
      if (this.#emergencies > 0) this.draw();
    }, PULSE_MS);
    this.#listen();
    this.draw();
  }

  get w() {
    return this.#w;
  }
  get h() {
    return this.#h;
  }
  get zoom() {
    return this.#zoom;
  }
  get center() {
    return { lat: this.#lat, lon: this.#lon };
  }
  get items() {
    return this.#items;
  }
  get tracks() {
    return this.#tracks;
  }
  get selected() {
    return this.#selected ? this.#selected.item : null;
  }
  get tileUrl() {
    return this.#tileUrl;
  }
  get canvas() {
    return this.#canvas;
  }

  // ----- view -----

  #world() {
    return TILE * 2 ** this.#zoom;
  }

  toScreen(lat, lon) {
    const W = this.#world();
    let dx = (mercX(lon) - mercX(this.#lon)) * W;
    if (dx > W / 2) dx -= W;
    else if (dx < -W / 2) dx += W;
    return { x: this.#w / 2 + dx, y: this.#h / 2 + (mercY(lat) - mercY(this.#lat)) * W };
  }

  toLatLon(x, y) {
    const W = this.#world();
    const mx = mercX(this.#lon) + (x - this.#w / 2) / W;
    const my = mercY(this.#lat) + (y - this.#h / 2) / W;
    return { lat: latOfY(my), lon: wrapLon(mx * 360 - 180) };
  }

  #moved() {
    if (this.#opts.onMove) this.#opts.onMove(this.center, this.#zoom);
  }

  setView(lat, lon, zoom) {
    if (!finite(lat) || !finite(lon)) return;
    if (zoom !== undefined && zoom !== null && !finite(zoom)) return;
    this.#lat = clamp(lat, -MAX_CENTER_LAT, MAX_CENTER_LAT);
    this.#lon = wrapLon(lon);
    if (finite(zoom)) this.#zoom = clampZoom(zoom);
    this.draw();
    this.#moved();
  }

  // Centres so that the unit-square point (mx, my) is at canvas (x, y).
  #place(mx, my, x, y) {
    const W = this.#world();
    const cx = mx - (x - this.#w / 2) / W;
    const cy = my - (y - this.#h / 2) / W;
    this.#lat = clamp(latOfY(cy), -MAX_CENTER_LAT, MAX_CENTER_LAT);
    this.#lon = wrapLon(cx * 360 - 180);
  }

  zoomAt(change, x, y) {
    if (!finite(change) || !finite(x) || !finite(y)) return;
    const z = clampZoom(this.#zoom + change);
    if (z === this.#zoom) return;
    const W = this.#world();
    const mx = mercX(this.#lon) + (x - this.#w / 2) / W;
    const my = mercY(this.#lat) + (y - this.#h / 2) / W;
    this.#zoom = z;
    this.#place(mx, my, x, y);
    this.draw();
    this.#moved();
  }

  panBy(dx, dy) {
    if (!finite(dx) || !finite(dy)) return;
    const W = this.#world();
    this.#place(mercX(this.#lon) - dx / W, mercY(this.#lat) - dy / W, this.#w / 2, this.#h / 2);
    this.draw();
  }

  fit(items) {
    const list = items === undefined ? [...this.#prep.values()] : Array.isArray(items) ? items.map(prepare) : [];
    let minX = Infinity;
    let maxX = -Infinity;
    let minY = Infinity;
    let maxY = -Infinity;
    let prev = null;
    const add = (x, y) => {
      if (prev !== null) x += Math.round(prev - x);
      prev = x;
      minX = Math.min(minX, x);
      maxX = Math.max(maxX, x);
      minY = Math.min(minY, y);
      maxY = Math.max(maxY, y);
    };
    for (const p of list) {
      if (!p) continue;
      if (p.hasPos && !(p.lat === 0 && p.lon === 0) && Math.abs(p.lat) <= 89.9) add(p.mx, p.my);
      if (p.shape && !p.shape.ellipse) {
        const { xs, ys } = p.shape.path;
        for (let i = 0; i < xs.length; i++) add(xs[i], ys[i]);
      }
    }
    if (prev === null) return false;
    let z = MAX_ZOOM - 3;
    const fits = (zz) => {
      const W = TILE * 2 ** zz;
      return (maxX - minX) * W < 0.75 * this.#w && (maxY - minY) * W < 0.75 * this.#h;
    };
    while (z > MIN_ZOOM && !fits(z)) z -= 0.5;
    const cx = (minX + maxX) / 2;
    this.setView(latOfY((minY + maxY) / 2), wrapLon(cx * 360 - 180), Math.min(z, 15));
    return true;
  }

  // ----- content -----

  #put(p) {
    const old = this.#prep.get(p.uid);
    if (old && old.kind === 'emergency') this.#emergencies--;
    if (p.kind === 'emergency') this.#emergencies++;
    this.#prep.set(p.uid, p);
    this.#items.set(p.uid, p.item);
  }

  setItems(list) {
    this.#items = new Map();
    this.#prep = new Map();
    this.#emergencies = 0;
    for (const item of Array.isArray(list) ? list : []) {
      const p = prepare(item);
      if (p) this.#put(p);
    }
    if (this.#selected) this.#selected = this.#prep.get(this.#selected.uid) || this.#selected;
    this.#gen++;
    this.draw();
  }

  upsert(item) {
    const p = prepare(item);
    if (!p) return;
    this.#put(p);
    if (this.#selected && this.#selected.uid === p.uid) this.#selected = p;
    this.#gen++;
    this.draw();
  }

  remove(uid) {
    const p = this.#prep.get(uid);
    if (!p) return;
    if (p.kind === 'emergency') this.#emergencies--;
    this.#prep.delete(uid);
    this.#items.delete(uid);
    if (this.#selected && this.#selected.uid === uid) this.#selected = null;
    this.#gen++;
    this.draw();
  }

  setTracks(tracks) {
    this.#tracks = tracks && typeof tracks === 'object' ? tracks : {};
    this.#trackPaths = [];
    const entries = this.#tracks instanceof Map ? [...this.#tracks.values()] : Object.values(this.#tracks);
    for (const tr of entries) {
      const path = pathOf(tr && (Array.isArray(tr) ? tr : tr.points), 2);
      if (path) this.#trackPaths.push(path);
    }
    this.#gen++;
    this.draw();
  }

  select(item) {
    this.#selected = item ? this.#prep.get(item.uid) || prepare(item) : null;
    this.draw();
  }

  hitTest(x, y) {
    let best = null;
    let bestD = HIT_PX;
    const W = this.#world();
    const cx = mercX(this.#lon) * W - this.#w / 2;
    const cy = mercY(this.#lat) * W - this.#h / 2;
    const near = (mx, my) => {
      let dx = mx * W - cx - x;
      dx -= Math.round(dx / W) * W;
      return Math.hypot(dx, my * W - cy - y);
    };
    for (const p of this.#prep.values()) {
      if (!p.drawn) continue;
      if (p.shape && !p.shape.ellipse) {
        const { xs, ys } = p.shape.path;
        for (let i = 0; i < xs.length; i++) {
          const d = near(xs[i], ys[i]);
          if (d < bestD || (d === bestD && best === null)) [best, bestD] = [p, d];
        }
      } else if (p.hasPos) {
        const d = near(p.mx, p.my);
        if (d < bestD || (d === bestD && best === null)) [best, bestD] = [p, d];
      }
    }
    return best ? best.item : null;
  }

  // ----- tiles -----

  #setTemplate(template) {
    this.#tileUrl = typeof template === 'string' ? template : '';
    this.#tilesOn = usableTemplate(this.#tileUrl);
    for (const e of this.#tiles.values()) this.#drop(e);
    this.#tiles = new Map();
    clearTimeout(this.#retryTimer);
    this.#retryTimer = 0;
  }

  setTileURL(template) {
    this.#setTemplate(template);
    this.draw();
  }

  #drop(e) {
    e.img.onload = e.img.onerror = null;
    e.img.removeAttribute('src');
  }

  #host(url) {
    try {
      return new URL(url, location.href).host;
    } catch (e) {
      return '';
    }
  }

  #request(e) {
    const img = new Image();
    img.decoding = 'async';
    img.referrerPolicy = 'strict-origin-when-cross-origin';
    if (!e.plain) img.crossOrigin = 'anonymous';
    img.onload = () => {
      if (e.img !== img) return;
      e.loaded = true;
      e.failed = false;
      if (e.plain) this.#plainHosts.add(e.host);
      this.draw();
    };
    img.onerror = () => {
      if (e.img !== img) return;
      if (!e.plain) {
        // Many tile servers send no CORS headers; the map never reads pixels
        // back, so the image serves as well without.
        e.plain = true;
        this.#request(e);
        return;
      }
      e.failed = true;
      e.at = performance.now();
      e.plain = this.#plainHosts.has(e.host);
      this.#scheduleRetry(e.at + RETRY_MS);
    };
    e.img = img;
    img.src = e.url;
  }

  // One timer, for the soonest retry due: it redraws, and the frame asks
  // again for the failed tiles still in view.
  #scheduleRetry(due) {
    if (this.#destroyed || (this.#retryTimer && this.#retryDue <= due)) return;
    clearTimeout(this.#retryTimer);
    this.#retryDue = due;
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = 0;
      this.draw();
    }, Math.max(0, due - performance.now()));
  }

  // The cache entry of a tile in view, asked for when new and again when it
  // failed long enough ago.
  #tile(z, x, y) {
    const key = `${z}/${x}/${y}`;
    let e = this.#tiles.get(key);
    if (e) {
      if (e.failed) {
        if (performance.now() - e.at >= RETRY_MS) {
          e.failed = false;
          this.#request(e);
        } else this.#scheduleRetry(e.at + RETRY_MS);
      }
      return e;
    }
    const url = tileURL(this.#tileUrl, z, x, y);
    const host = this.#host(url);
    e = { url, host, img: null, loaded: false, failed: false, at: 0, plain: this.#plainHosts.has(host) };
    this.#tiles.set(key, e);
    if (this.#tiles.size > CACHE_TILES) {
      const [firstKey, first] = this.#tiles.entries().next().value;
      this.#drop(first);
      this.#tiles.delete(firstKey);
    }
    this.#request(e);
    return e;
  }

  #drawTiles(ctx) {
    if (!this.#tilesOn) return;
    const zi = clamp(Math.floor(this.#zoom), 0, MAX_ZOOM);
    const n = 2 ** zi;
    const size = TILE * 2 ** (this.#zoom - zi);
    const W = this.#world();
    const left = mercX(this.#lon) * W - this.#w / 2;
    const top = mercY(this.#lat) * W - this.#h / 2;
    // A tile that would show less than a millionth of a pixel (rounding of
    // a view aligned to tile edges) is not asked for.
    const eps = 1e-6 / size;
    const c0 = Math.floor(left / size + eps);
    const c1 = Math.ceil((left + this.#w) / size - eps) - 1;
    const r0 = Math.max(0, Math.floor(top / size + eps));
    const r1 = Math.min(n - 1, Math.ceil((top + this.#h) / size - eps) - 1);
    ctx.imageSmoothingEnabled = true;
    for (let row = r0; row <= r1; row++) {
      const y0 = Math.round(row * size - top);
      const y1 = Math.round((row + 1) * size - top);
      for (let col = c0; col <= c1; col++) {
        const x = ((col % n) + n) % n;
        const x0 = Math.round(col * size - left);
        const x1 = Math.round((col + 1) * size - left);
        const e = this.#tile(zi, x, row);
        if (e.loaded) {
          ctx.drawImage(e.img, x0, y0, x1 - x0, y1 - y0);
          continue;
        }
        if (zi < 1) continue;
        const parent = this.#tiles.get(`${zi - 1}/${x >> 1}/${row >> 1}`);
        if (parent && parent.loaded) {
          ctx.drawImage(parent.img, (x & 1) * 128, (row & 1) * 128, 128, 128, x0, y0, x1 - x0, y1 - y0);
        }
      }
    }
  }

  // ----- drawing -----

  draw() {
    if (!this.#frame && !this.#destroyed) this.#frame = requestAnimationFrame(() => this.#render());
  }

  #resize() {
    const w = Math.max(1, this.#el.clientWidth);
    const h = Math.max(1, this.#el.clientHeight);
    const dpr = window.devicePixelRatio || 1;
    if (w === this.#w && h === this.#h && dpr === this.#dpr && this.#canvas.width > 1) return;
    this.#w = w;
    this.#h = h;
    this.#dpr = dpr;
    this.#canvas.width = Math.max(1, Math.round(w * dpr));
    this.#canvas.height = Math.max(1, Math.round(h * dpr));
    this.#canvas.style.width = w + 'px';
    this.#canvas.style.height = h + 'px';
    this.#dropSprites();
    this.draw();
  }

  #render() {
    this.#frame = 0;
    if (this.#destroyed) return;
    if ((window.devicePixelRatio || 1) !== this.#dpr) this.#resize();
    const ctx = this.#ctx;
    const style = getComputedStyle(this.#canvas);
    const sunken = style.getPropertyValue('--sunken').trim() || '#0f1113';
    const accent = style.getPropertyValue('--accent').trim() || ORANGE;
    // The page's scheme: the document's colour-scheme, else the system's.
    const scheme = style.colorScheme || '';
    const dark =
      scheme.includes('dark') !== scheme.includes('light')
        ? scheme.includes('dark')
        : matchMedia('(prefers-color-scheme: dark)').matches;
    ctx.setTransform(this.#dpr, 0, 0, this.#dpr, 0, 0);
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
    ctx.fillStyle = sunken;
    ctx.fillRect(0, 0, this.#w, this.#h);
    this.#drawTiles(ctx);
    if (dark) {
      ctx.fillStyle = VEIL;
      ctx.fillRect(0, 0, this.#w, this.#h);
    }
    const W = this.#world();
    const ox = mercX(this.#lon) * W - this.#w / 2; // canvas left edge in world pixels
    const oy = mercY(this.#lat) * W - this.#h / 2;
    // The world copy of an x (unit square) nearest the centre, in canvas pixels.
    const sx = (mx) => {
      let dx = mx * W - ox - this.#w / 2;
      dx -= Math.round(dx / W) * W;
      return dx + this.#w / 2;
    };
    const emergencies = [];
    if (this.#prep.size + this.#trackPaths.length < LAYER_MIN) {
      this.#layer = null;
      this.#drawOverlay(ctx, W, ox, oy, sx, emergencies);
    } else this.#drawLayer(ctx, W, ox, oy, sx, emergencies);
    this.#drawEmergencies(ctx, emergencies);
    const sel = this.#selected;
    if (sel) {
      let pos = null;
      if (sel.hasPos && !(sel.lat === 0 && sel.lon === 0 && sel.shape && !sel.shape.ellipse)) pos = [sx(sel.mx), sel.my * W - oy];
      else if (sel.shape && !sel.shape.ellipse) pos = [sx(sel.shape.path.xs[0]), sel.shape.path.ys[0] * W - oy];
      if (pos) {
        ctx.setLineDash([]);
        ctx.lineWidth = 2;
        ctx.strokeStyle = accent;
        ctx.strokeRect(pos[0] - 15, pos[1] - 15, 30, 30);
      }
    }
  }

  // Tracks, shapes, symbols and their labels; emergencies are only gathered
  // (canvas x, y, label), as their pulse changes every frame.
  #drawOverlay(ctx, W, ox, oy, sx, emergencies) {
    this.#drawTracks(ctx, W, ox, oy, sx);
    const labels = [];
    for (const p of this.#prep.values()) if (p.shape) this.#drawShape(ctx, p, W, ox, oy, sx, labels);
    this.#drawSymbols(ctx, W, oy, sx, labels, emergencies);
    this.#drawLabels(ctx, labels);
  }

  // A busy overlay goes through a canvas of its own: copied as it is while
  // the view and content stay, moved and scaled while a gesture goes on
  // (and drawn afresh once it settles), and drawn afresh otherwise.
  #drawLayer(ctx, W, ox, oy, sx, emergencies) {
    const dpr = this.#dpr;
    const cw = this.#canvas.width;
    const ch = this.#canvas.height;
    let L = this.#layer;
    if (!L || L.canvas.width !== cw || L.canvas.height !== ch) {
      const canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(cw, ch) : document.createElement('canvas');
      canvas.width = cw;
      canvas.height = ch;
      L = this.#layer = { canvas, ctx: canvas.getContext('2d'), key: '', gen: -1, W: 0, ox: 0, oy: 0, emergencies: [] };
    }
    const key = `${W}|${ox}|${oy}|${this.#w}|${this.#h}|${dpr}`;
    const same = L.key === key && L.gen === this.#gen;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (!same && L.key && performance.now() - this.#movedAt < SETTLE_MS) {
      // The view moves: the overlay follows it until the gesture settles.
      const k = W / L.W;
      ctx.setTransform(k, 0, 0, k, dpr * (k * L.ox - ox), dpr * (k * L.oy - oy));
      ctx.drawImage(L.canvas, 0, 0);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      for (const [x, y, label] of L.emergencies) emergencies.push([k * (x + L.ox) - ox, k * (y + L.oy) - oy, label]);
      clearTimeout(this.#settleTimer);
      this.#settleTimer = setTimeout(() => {
        this.#movedAt = -Infinity;
        this.draw();
      }, SETTLE_MS);
      return;
    }
    if (!same) {
      const g = L.ctx;
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.clearRect(0, 0, cw, ch);
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      L.emergencies = [];
      this.#drawOverlay(g, W, ox, oy, sx, L.emergencies);
      Object.assign(L, { key, gen: this.#gen, W, ox, oy });
    }
    ctx.drawImage(L.canvas, 0, 0);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (const e of L.emergencies) emergencies.push(e);
  }

  // A path's canvas points: its first point on the world copy nearest the
  // centre, the others following it. Null when its box is off the canvas.
  #screenPath(path, W, ox, oy, sx) {
    const shift = sx(path.xs[0]) - (path.xs[0] * W - ox);
    const m = MARGIN_PX;
    if (path.maxX * W - ox + shift < -m || path.minX * W - ox + shift > this.#w + m) return null;
    if (path.maxY * W - oy < -m || path.minY * W - oy > this.#h + m) return null;
    return shift - ox;
  }

  // Points within a pixel of the last one drawn add nothing visible and are
  // left out (the last point always counts).
  #tracePath(ctx, path, W, dx, oy) {
    const { xs, ys } = path;
    let lx = xs[0] * W + dx;
    let ly = ys[0] * W - oy;
    ctx.moveTo(lx, ly);
    const last = xs.length - 1;
    for (let i = 1; i <= last; i++) {
      const x = xs[i] * W + dx;
      const y = ys[i] * W - oy;
      if (i < last && Math.abs(x - lx) + Math.abs(y - ly) < 1) continue;
      ctx.lineTo(x, y);
      lx = x;
      ly = y;
    }
  }

  #drawTracks(ctx, W, ox, oy, sx) {
    if (!this.#trackPaths.length) return;
    ctx.beginPath();
    for (const path of this.#trackPaths) {
      const dx = this.#screenPath(path, W, ox, oy, sx);
      if (dx !== null) this.#tracePath(ctx, path, W, dx, oy);
    }
    ctx.setLineDash([5, 4]);
    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.strokeStyle = TRACK_COLOUR;
    ctx.stroke();
    ctx.setLineDash([]);
  }

  #drawShape(ctx, p, W, ox, oy, sx, labels) {
    const s = p.shape;
    let lx;
    let ly;
    ctx.beginPath();
    if (s.ellipse) {
      const x = sx(p.mx);
      const y = p.my * W - oy;
      const mpp = (156543.03392 * Math.cos((p.lat * Math.PI) / 180)) / 2 ** this.#zoom;
      const rx = Math.min(1e6, Math.max(2, s.radius / mpp));
      const ry = Math.min(1e6, Math.max(2, s.minor / mpp));
      const r = Math.max(rx, ry);
      if (x + r < -MARGIN_PX || x - r > this.#w + MARGIN_PX || y + r < -MARGIN_PX || y - r > this.#h + MARGIN_PX) return;
      ctx.ellipse(x, y, rx, ry, (s.angle * Math.PI) / 180, 0, 2 * Math.PI);
      [lx, ly] = [x, y];
    } else {
      const dx = this.#screenPath(s.path, W, ox, oy, sx);
      if (dx === null) return;
      this.#tracePath(ctx, s.path, W, dx, oy);
      if (s.closed) ctx.closePath();
      [lx, ly] = [s.path.xs[0] * W + dx, s.path.ys[0] * W - oy];
    }
    if (s.fill && (s.ellipse || s.closed)) {
      ctx.fillStyle = s.fill;
      ctx.fill();
    }
    ctx.setLineDash(s.route ? [8, 5] : []);
    ctx.lineWidth = s.width;
    ctx.lineJoin = 'round';
    ctx.strokeStyle = s.stroke;
    ctx.stroke();
    ctx.setLineDash([]);
    if (this.#zoom > 9 && p.label) labels.push([p.label, lx, ly - 10]);
  }

  // The image of one look of symbol at the current pixel ratio, drawn once
  // and then copied: { img, rx, ry } with the symbol's centre at the middle
  // of the device pixel (rx, ry); half is its reach in CSS pixels, across
  // and up, as tight as the outline allows (copies cost by the pixel).
  #sprite(key, half, paint) {
    let sp = this.#sprites.get(key);
    if (sp) return sp;
    const dpr = this.#dpr;
    const [hx, hy] = Array.isArray(half) ? half : [half, half];
    const rx = Math.ceil(hx * dpr);
    const ry = Math.ceil(hy * dpr);
    // An image bitmap copies several times faster than a canvas.
    const offscreen = typeof OffscreenCanvas === 'function';
    const c = offscreen ? new OffscreenCanvas(2 * rx + 1, 2 * ry + 1) : document.createElement('canvas');
    c.width = 2 * rx + 1;
    c.height = 2 * ry + 1;
    const g = c.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, rx + 0.5, ry + 0.5);
    paint(g);
    sp = { img: offscreen ? c.transferToImageBitmap() : c, rx, ry };
    if (this.#sprites.size > 200) this.#dropSprites();
    this.#sprites.set(key, sp);
    return sp;
  }

  #dropSprites() {
    for (const sp of this.#sprites.values()) if (sp.img.close) sp.img.close();
    this.#sprites.clear();
  }

  #symbolSprite(p) {
    if (p.kind === 'pin') {
      return this.#sprite('pin' + p.fill, [9, 23], (g) => {
        g.beginPath();
        g.moveTo(0, 0);
        g.lineTo(-7, -14);
        g.arc(0, -14, 7, Math.PI, 0);
        g.closePath();
        fillStroke(g, p.fill, HALO, 1.5);
      });
    }
    if (p.kind !== 'unit') {
      return this.#sprite('other', 7, (g) => {
        g.beginPath();
        g.rect(-5, -5, 10, 10);
        fillStroke(g, GREY, HALO, 1.5);
      });
    }
    return this.#sprite(`${p.symbol}|${p.fill}|${p.outline}|${p.infantry}`, SYMBOL_REACH[p.symbol] || 15, (g) => {
      g.beginPath();
      switch (p.symbol) {
        case 'diamond':
          g.moveTo(0, -11);
          g.lineTo(11, 0);
          g.lineTo(0, 11);
          g.lineTo(-11, 0);
          g.closePath();
          break;
        case 'square':
          g.rect(-9, -9, 18, 18);
          break;
        case 'dome':
          g.moveTo(-11, 5.4);
          g.lineTo(-11, -2);
          g.arc(0, -2, 11, Math.PI, 0);
          g.lineTo(11, 5.4);
          g.closePath();
          break;
        case 'rect':
          g.rect(-12, -7, 24, 14);
          break;
        default:
          g.arc(0, 0, 9, 0, 2 * Math.PI);
      }
      fillStroke(g, p.fill, p.outline, 1.5);
      if (p.infantry) {
        g.beginPath();
        g.moveTo(-6, -4);
        g.lineTo(6, 4);
        g.moveTo(6, -4);
        g.lineTo(-6, 4);
        g.lineWidth = 1.4;
        g.strokeStyle = p.outline;
        g.stroke();
      }
    });
  }

  #drawSymbols(ctx, W, oy, sx, labels, emergencies) {
    const w = this.#w;
    const h = this.#h;
    const m = MARGIN_PX;
    const dpr = this.#dpr;
    const unitLabels = this.#zoom > 6 || this.#items.size < 40;
    const pinLabels = this.#zoom > 7;
    const headings = new Map(); // colour -> [x0, y0, x1, y1 ...]
    const stamps = []; // [sprite, x, y]
    const boxes = new Map(); // look -> { box, fill, outline, at: [x, y ...] }
    for (const p of this.#prep.values()) {
      if (p.shape || !p.drawn) continue;
      const x = sx(p.mx);
      const y = p.my * W - oy;
      if (x < -m || x > w + m || y < -m || y > h + m) continue;
      if (p.kind === 'emergency') {
        emergencies.push([x, y, p.label || t('EMERGENCY')]);
        continue;
      }
      if (p.kind === 'unit' && p.heading !== null) {
        let hp = headings.get(p.fill);
        if (!hp) headings.set(p.fill, (hp = []));
        hp.push(x, y, x + 28 * Math.sin(p.heading), y - 28 * Math.cos(p.heading));
      }
      // Squares and rectangles are cheaper drawn than copied.
      const box = p.kind === 'other' ? OTHER_BOX : p.kind === 'unit' && !p.infantry ? BOXES[p.symbol] : null;
      if (box) {
        const key = p.kind === 'other' ? 'other' : p.fill;
        let list = boxes.get(key);
        if (!list) boxes.set(key, (list = { box, fill: p.kind === 'other' ? GREY : p.fill, outline: p.kind === 'other' ? HALO : p.outline, at: [] }));
        if (list.box !== box) stamps.push(this.#symbolSprite(p), x, y);
        else list.at.push(x, y);
      } else stamps.push(this.#symbolSprite(p), x, y);
      if (p.label && (p.kind === 'pin' ? pinLabels : unitLabels)) labels.push([p.label, x, p.kind === 'pin' ? y + 4 : y + 13]);
    }
    ctx.setLineDash([]);
    ctx.lineWidth = 2;
    // A line each: one path of thousands of far-apart lines rasterises
    // several times slower than the lines one by one.
    for (const [colour, at] of headings) {
      ctx.strokeStyle = colour;
      for (let i = 0; i < at.length; i += 4) {
        ctx.beginPath();
        ctx.moveTo(at[i], at[i + 1]);
        ctx.lineTo(at[i + 2], at[i + 3]);
        ctx.stroke();
      }
    }
    for (const { box, fill, outline, at } of boxes.values()) {
      const [bw, bh] = box;
      ctx.fillStyle = fill;
      for (let i = 0; i < at.length; i += 2) ctx.fillRect(at[i] - bw / 2, at[i + 1] - bh / 2, bw, bh);
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = outline;
      for (let i = 0; i < at.length; i += 2) ctx.strokeRect(at[i] - bw / 2, at[i + 1] - bh / 2, bw, bh);
    }
    // Copies at whole device pixels: no resampling.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (let i = 0; i < stamps.length; i += 3) {
      const sp = stamps[i];
      ctx.drawImage(sp.img, Math.floor(stamps[i + 1] * dpr) - sp.rx, Math.floor(stamps[i + 2] * dpr) - sp.ry);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }

  // The pulsing emergencies, drawn on every frame above everything else.
  #drawEmergencies(ctx, emergencies) {
    if (!emergencies.length) return;
    const labels = [];
    for (const [x, y, label] of emergencies) {
      ctx.beginPath();
      ctx.arc(x, y, 14 + this.#pulse, 0, 2 * Math.PI);
      ctx.lineWidth = 3;
      ctx.strokeStyle = `rgba(229,83,75,${1 - this.#pulse / 20})`;
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(x, y, 7, 0, 2 * Math.PI);
      ctx.fillStyle = RED;
      ctx.fill();
      labels.push([label, x, y + 12]);
    }
    this.#drawLabels(ctx, labels);
  }

  #drawLabels(ctx, labels) {
    if (!labels.length) return;
    ctx.font = `bold 11.5px ${this.#font}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    ctx.lineJoin = 'round';
    ctx.lineWidth = 3.5;
    ctx.strokeStyle = HALO;
    ctx.fillStyle = LABEL_FILL;
    for (const [text, x, y] of labels) {
      ctx.strokeText(text, x, y);
      ctx.fillText(text, x, y);
    }
  }

  // ----- input -----

  #on(target, type, fn, options) {
    target.addEventListener(type, fn, options);
    this.#listeners.push([target, type, fn, options]);
  }

  #point(e) {
    const r = this.#canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  #context(pt) {
    if (this.#opts.onContext) this.#opts.onContext(this.toLatLon(pt.x, pt.y), pt);
  }

  #listen() {
    const c = this.#canvas;
    this.#on(c, 'pointerdown', (e) => {
      if (this.#opts.onDismiss) this.#opts.onDismiss();
      if (e.pointerType === 'mouse' && e.button !== 0) return;
      try {
        c.setPointerCapture(e.pointerId);
      } catch (err) {
        // a pointer that is already gone
      }
      const pt = this.#point(e);
      this.#pointers.set(e.pointerId, { ...pt, last: pt, type: e.pointerType });
      clearTimeout(this.#pressTimer);
      if (this.#pointers.size === 1) {
        this.#gesture = { kind: 'press', start: pt };
        if (e.pointerType !== 'mouse') {
          this.#pressTimer = setTimeout(() => {
            if (this.#gesture && this.#gesture.kind === 'press' && this.#pointers.size === 1) {
              this.#gesture.kind = 'done';
              this.#heldContext = performance.now();
              this.#context(pt);
            }
          }, LONG_PRESS_MS);
        }
      } else if (this.#pointers.size === 2) {
        const [a, b] = [...this.#pointers.values()];
        const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
        const W = this.#world();
        this.#gesture = {
          kind: 'pinch',
          d0: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)),
          z0: this.#zoom,
          mx: mercX(this.#lon) + (mid.x - this.#w / 2) / W,
          my: mercY(this.#lat) + (mid.y - this.#h / 2) / W,
        };
      }
    });
    this.#on(c, 'pointermove', (e) => {
      const ptr = this.#pointers.get(e.pointerId);
      if (!ptr) return;
      const pt = this.#point(e);
      ptr.x = pt.x;
      ptr.y = pt.y;
      const g = this.#gesture;
      if (!g) return;
      if (g.kind === 'pinch') {
        if (this.#pointers.size < 2) return;
        const [a, b] = [...this.#pointers.values()];
        const d = Math.max(1, Math.hypot(a.x - b.x, a.y - b.y));
        this.#movedAt = performance.now();
        this.#zoom = clampZoom(g.z0 + Math.log2(d / g.d0));
        this.#place(g.mx, g.my, (a.x + b.x) / 2, (a.y + b.y) / 2);
        this.draw();
        return;
      }
      if (g.kind === 'press' && Math.abs(pt.x - g.start.x) + Math.abs(pt.y - g.start.y) > 2) {
        // Movement counts from the press, so that a slow drag is a drag too.
        g.kind = 'drag';
        clearTimeout(this.#pressTimer);
        c.style.cursor = 'grabbing';
      }
      if (g.kind === 'drag') {
        this.#movedAt = performance.now();
        this.panBy(pt.x - ptr.last.x, pt.y - ptr.last.y);
        ptr.last = pt;
      }
    });
    const end = (e, cancelled) => {
      const ptr = this.#pointers.get(e.pointerId);
      if (!ptr) return;
      this.#pointers.delete(e.pointerId);
      clearTimeout(this.#pressTimer);
      const g = this.#gesture;
      if (this.#pointers.size > 0) {
        // A pinch that loses a finger goes on as a drag of the other one.
        if (g && g.kind === 'pinch') {
          for (const other of this.#pointers.values()) other.last = { x: other.x, y: other.y };
          this.#gesture = { kind: 'drag', start: null, pinched: true };
        }
        return;
      }
      this.#gesture = null;
      c.style.cursor = 'grab';
      if (!g || cancelled) {
        if (g && (g.kind === 'drag' || g.kind === 'pinch')) this.#moved();
        return;
      }
      if (g.kind === 'drag' || g.kind === 'pinch') {
        this.#moved();
        return;
      }
      if (g.kind !== 'press') return;
      const pt = this.#point(e);
      const hit = this.hitTest(pt.x, pt.y);
      this.select(hit);
      if (this.#opts.onSelect) this.#opts.onSelect(hit);
    };
    this.#on(c, 'pointerup', (e) => end(e, false));
    this.#on(c, 'pointercancel', (e) => end(e, true));
    this.#on(
      c,
      'wheel',
      (e) => {
        e.preventDefault();
        const step = clamp(e.deltaMode === 1 ? e.deltaY * 0.05 : e.deltaY / 300, -1, 1);
        const pt = this.#point(e);
        if (step) {
          this.#movedAt = performance.now();
          this.zoomAt(-step, pt.x, pt.y);
        }
      },
      { passive: false },
    );
    this.#on(c, 'dblclick', (e) => {
      e.preventDefault();
      const pt = this.#point(e);
      this.zoomAt(1, pt.x, pt.y);
    });
    this.#on(c, 'contextmenu', (e) => {
      e.preventDefault();
      // A held touch has asked already.
      if (performance.now() - this.#heldContext < 1500) return;
      this.#context(this.#point(e));
    });
    this.#on(c, 'keydown', (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      const cx = this.#w / 2;
      const cy = this.#h / 2;
      const pans = { ArrowLeft: [KEY_PAN_PX, 0], ArrowRight: [-KEY_PAN_PX, 0], ArrowUp: [0, KEY_PAN_PX], ArrowDown: [0, -KEY_PAN_PX] };
      if (e.key === '+' || e.key === '=') this.zoomAt(1, cx, cy);
      else if (e.key === '-') this.zoomAt(-1, cx, cy);
      else if (pans[e.key]) {
        this.panBy(...pans[e.key]);
        this.#moved();
      } else return;
      this.#movedAt = performance.now();
      e.preventDefault();
    });
  }

  destroy() {
    if (this.#destroyed) return;
    this.#destroyed = true;
    clearInterval(this.#pulseTimer);
    clearTimeout(this.#retryTimer);
    clearTimeout(this.#pressTimer);
    clearTimeout(this.#settleTimer);
    if (this.#frame) cancelAnimationFrame(this.#frame);
    this.#frame = 0;
    this.#observer.disconnect();
    for (const [target, type, fn, options] of this.#listeners) target.removeEventListener(type, fn, options);
    this.#listeners = [];
    for (const e of this.#tiles.values()) this.#drop(e);
    this.#tiles.clear();
    this.#dropSprites();
    this.#layer = null;
    this.#canvas.remove();
  }
}
