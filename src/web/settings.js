// The settings, getting-started and update screens.

// The update check that start-up runs once the settings are loaded.
export function autoCheckUpdates() {}
