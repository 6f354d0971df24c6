// The public base maps the map page offers, in the order shown: group (a
// label translated where it is shown), name, tile URL template and the
// attribution (text, and a link to the provider's attribution page). The
// browser fetches these tiles; the server never does. The server's image
// policy lists the same hosts (src/server/dashboard/assets.cpp): keep the
// two together.
import { N_ } from './core.js';

const ESRI = 'Esri, Maxar, Earthstar Geographics, and the GIS user community';
const ESRI_HREF = 'https://www.esri.com/en-us/legal/terms/data-attributions';
const TNM = 'USGS The National Map';
const TNM_HREF = 'https://www.usgs.gov/programs/national-geospatial-program/national-map';
const OSM_HREF = 'https://www.openstreetmap.org/copyright';

// An ArcGIS REST tile service: rows before columns.
const arcgisOnline = (service) => `https://server.arcgisonline.com/ArcGIS/rest/services/${service}/MapServer/tile/{z}/{y}/{x}`;
const nationalMap = (service) => `https://basemap.nationalmap.gov/arcgis/rest/services/${service}/MapServer/tile/{z}/{y}/{x}`;

const STREET = N_('Street');
const TOPO = N_('Topographic');
const IMAGERY = N_('Imagery');
const MARINE = N_('Marine and aviation');

const entry = (group, name, url, text, href) => Object.freeze({ group, name, url, attr: Object.freeze({ text, href }) });

export const BASEMAPS = Object.freeze([
  entry(STREET, 'OpenStreetMap', 'https://tile.openstreetmap.org/{z}/{x}/{y}.png', 'OpenStreetMap contributors', OSM_HREF),
  entry(STREET, 'Humanitarian', 'https://{s}.tile.openstreetmap.fr/hot/{z}/{x}/{y}.png', 'OpenStreetMap contributors, HOT',
    'https://www.hotosm.org/'),
  entry(STREET, 'CyclOSM', 'https://{s}.tile-cyclosm.openstreetmap.fr/cyclosm/{z}/{x}/{y}.png',
    'OpenStreetMap contributors, CyclOSM', 'https://www.cyclosm.org/'),
  entry(STREET, 'Esri Streets', arcgisOnline('World_Street_Map'), ESRI, ESRI_HREF),
  entry(STREET, 'National Geographic', arcgisOnline('NatGeo_World_Map'), 'National Geographic, Esri', ESRI_HREF),
  entry(TOPO, 'OpenTopoMap', 'https://{s}.tile.opentopomap.org/{z}/{x}/{y}.png',
    'OpenStreetMap contributors, SRTM, OpenTopoMap (CC-BY-SA)', 'https://opentopomap.org/about'),
  entry(TOPO, 'Esri Topographic', arcgisOnline('World_Topo_Map'), ESRI, ESRI_HREF),
  entry(TOPO, 'USA Topo Maps', arcgisOnline('USA_Topo_Maps'), 'National Geographic, Esri', ESRI_HREF),
  entry(TOPO, 'USGS Topo', nationalMap('USGSTopo'), TNM, TNM_HREF),
  entry(TOPO, 'USGS Shaded Relief', nationalMap('USGSShadedReliefOnly'), TNM, TNM_HREF),
  entry(TOPO, 'USGS Hydrography', nationalMap('USGSHydroCached'), TNM, TNM_HREF),
  entry(IMAGERY, 'Esri World Imagery', arcgisOnline('World_Imagery'), ESRI, ESRI_HREF),
  entry(IMAGERY, 'Esri Imagery Firefly',
    'https://fly.maptiles.arcgis.com/arcgis/rest/services/World_Imagery_Firefly/MapServer/tile/{z}/{y}/{x}', ESRI, ESRI_HREF),
  entry(IMAGERY, 'USGS Imagery', nationalMap('USGSImageryOnly'), TNM, TNM_HREF),
  entry(IMAGERY, 'USGS Imagery Topo', nationalMap('USGSImageryTopo'), TNM, TNM_HREF),
  entry(IMAGERY, 'Sentinel-2 Cloudless',
    'https://tiles.maps.eox.at/wmts/1.0.0/s2cloudless-2024_3857/default/GoogleMapsCompatible/{z}/{y}/{x}.jpg',
    'Sentinel-2 cloudless by EOX (Copernicus Sentinel data 2024)', 'https://s2maps.eu/'),
  entry(MARINE, 'Esri Ocean', arcgisOnline('Ocean/World_Ocean_Base'), ESRI, ESRI_HREF),
  entry(MARINE, 'EMODnet Bathymetry', 'https://tiles.emodnet-bathymetry.eu/2020/baselayer/web_mercator/{z}/{x}/{y}.png',
    'EMODnet Bathymetry Consortium', 'https://emodnet.ec.europa.eu/en/bathymetry'),
  entry(MARINE, 'FAA VFR Sectional',
    'https://tiles.arcgis.com/tiles/ssFJjBXIUyZDrSYZ/arcgis/rest/services/VFR_Sectional/MapServer/tile/{z}/{y}/{x}', 'FAA',
    'https://www.faa.gov/air_traffic/flight_info/aeronav/'),
]);

// The entry whose template is exactly this one, or undefined.
export function basemapFor(template) {
  return BASEMAPS.find((b) => b.url === template);
}
