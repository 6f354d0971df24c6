// Test pages for the dashboard shell, registered through the exported
// PAGES of kt.js before the shell draws its frame, in place of the real
// pages (the registry is emptied first, so that the shell's tests see only
// these). Every page logs its drawing and its cleanup into window.__log;
// window.__ctx holds the last page context.
//
//   await withPages(context);  // before the context's first page loads
//   await withPages(context, { overview: false });  // without an Overview page

export async function withPages(context, { overview = true } = {}) {
  await context.addInitScript((withOverview) => {
    if (!/^https?:$/.test(location.protocol)) return; // a blank page
    window.__log = [];
    // kt.js evaluates once; this import shares its instance. Its callback
    // runs before the shell's first answer from the server can arrive.
    window.__pages = import('/assets/kt.js').then(({ PAGES }) => {
      for (const id of Object.keys(PAGES)) delete PAGES[id];
      const log = (x) => window.__log.push(x);
      const page = (id, title, group, extra = {}) => {
        PAGES[id] = {
          title,
          icon: id,
          group,
          render(el, ctx) {
            window.__ctx = ctx;
            log('draw ' + id);
            const h1 = document.createElement('p');
            h1.className = 'test-page';
            h1.textContent = 'page ' + id;
            el.append(h1);
            return () => log('cleanup ' + id);
          },
          ...extra,
        };
      };
      if (withOverview) page('overview', 'Overview', 'live');
      page('map', 'Map', 'live', { full: true, search: [{ label: 'Drop a marker', query: 'drop=1' }, { label: 'Tracks' }] });
      page('clients', 'Connected', 'live');
      page('users', 'Users', 'people', { admin: true, search: [{ label: 'Add user' }] });
      page('account', 'My account', 'people');
      page('files', 'Files', 'data');
      page('missions', 'Missions', 'data');
      // A page whose render returns a promise, settled by the test.
      page('slow', 'Slow page', 'data', {
        render(el) {
          log('draw slow');
          el.append(Object.assign(document.createElement('p'), { className: 'test-page', textContent: 'page slow' }));
          return new Promise((resolve) => {
            window.__settleSlow = () => resolve(() => log('cleanup slow'));
          });
        },
      });
      page('links', 'Server links', 'net', { admin: true });
      page('federation', 'Federation', 'net', { admin: true });
      page('broken', 'Broken', 'system', {
        render() {
          throw new Error('the page broke');
        },
      });
      page('settings', 'Settings', 'system', { admin: true });
    });
  }, overview);
}
