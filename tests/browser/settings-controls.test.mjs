// The second of four parts of the settings sections: each key's control,
// and the JSON type the server keeps after one change of it through the
// page (the first part and the rest of the key checks are in
// settings-keys.test.mjs).
import { settingsSuite, testControls } from './settingskit.mjs';

testControls(await settingsSuite(), 1, 4);
