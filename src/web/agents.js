// The agents screen, the request banner and the notification sound.
import { appSettings } from './core.js';

let notificationAudio = null;

// The request banner's polling; started after unlock, create and set-up.
export function startAgentPolling() {}

// The first pointer press or key press plays the sound once, muted, so that
// later notifications pass the webview's autoplay rule.
export function unlockAudio() {
  try {
    if (!notificationAudio) {
      notificationAudio = new Audio('/notification.wav');
      notificationAudio.preload = 'auto';
    }
    const audio = notificationAudio;
    audio.muted = true;
    const played = audio.play();
    if (played && typeof played.then === 'function') {
      played.then(() => {
        audio.pause();
        audio.currentTime = 0;
        audio.muted = false;
      }, () => {
        audio.muted = false;
      });
    } else {
      audio.muted = false;
    }
  } catch (e) {
    // no sound: nothing to unlock
  }
}

export function playNotificationSound() {
  if (appSettings.sound_notifications === false) return;
  try {
    if (!notificationAudio) {
      notificationAudio = new Audio('/notification.wav');
      notificationAudio.preload = 'auto';
    }
    notificationAudio.currentTime = 0;
    const played = notificationAudio.play();
    if (played && typeof played.catch === 'function') played.catch(() => {});
  } catch (e) {
    // a refused or failed sound is silent
  }
}
