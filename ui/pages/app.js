// The installer's pages: one document whose screens the native side switches with view messages.
// Every text from the native side is put in with textContent, never as markup.
'use strict';

const state = { strings: {}, init: {}, screen: '', progress: null, toastShown: false, busyLimitMs: 10000 };

function send(name, data) {
  window.JSObject.messageFromHtml(name, data === undefined ? '' : data);
}

// A localised text; a missing string shows its key.
function t(key) {
  const text = state.strings[key];
  return typeof text === 'string' && text !== '' ? text : key;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name === 'onclick') node.addEventListener('click', value);
    else if (name === 'text') node.textContent = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) if (child) node.appendChild(child);
  return node;
}

function button(kind, label, id, onclick) {
  return el('button', { class: kind, type: 'button', id, text: label, onclick });
}

function parse(data) {
  if (typeof data !== 'string' || data.trim() === '') return {};
  try {
    const value = JSON.parse(data);
    return value && typeof value === 'object' ? value : {};
  } catch (e) {
    return {};
  }
}

function show(screen, ...children) {
  state.screen = screen;
  document.body.classList.remove('strip');
  document.body.dataset.screen = screen;
  const main = document.getElementById('screen');
  main.replaceChildren(...children.filter(Boolean));
  // The keyboard starts on the screen's main button, as on a dialog.
  const primary = main.querySelector('button.primary');
  if (primary) primary.focus();
}

function closeDialog() {
  document.getElementById('dialog-backdrop').hidden = true;
  document.getElementById('dialog').replaceChildren();
  // The keyboard goes back to the screen's main button.
  const primary = document.getElementById('screen').querySelector('button.primary');
  if (primary) primary.focus();
}

function openDialog(kind, ...children) {
  // A dialog always has the whole window: the native side brings the main view back over the
  // sign-in view before it sends one, so the sign-in strip ends here.
  document.body.classList.remove('strip');
  const dialog = document.getElementById('dialog');
  dialog.dataset.kind = kind;
  dialog.replaceChildren(...children.filter(Boolean));
  document.getElementById('dialog-backdrop').hidden = false;
  // The keyboard starts on the dialog's main button.
  const primary = dialog.querySelector('button.primary');
  if (primary) primary.focus();
}

// A press the native side may take a while to answer (Continue on the welcome page first asks for
// administrator rights): the button shows at once that it was taken and takes no second press. The
// message goes once the busy button has been drawn, since the window may not redraw while the
// native side works. When the screen stays (the rights were refused) the button is ready again
// after state.busyLimitMs.
function busyPress(node, name) {
  if (node.disabled) return;
  node.disabled = true;
  node.classList.add('busy');
  node.setAttribute('aria-busy', 'true');
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => send(name), 100)));
  setTimeout(() => {
    node.disabled = false;
    node.classList.remove('busy');
    node.removeAttribute('aria-busy');
  }, state.busyLimitMs);
}

function spinner(key) {
  return [el('div', { class: 'spinner' }), el('p', { id: 'spinner-text', text: t(key) })];
}

// ---- Screens -----------------------------------------------------------------------------------

const screens = {
  initialize(data) { initialize(data); },
  reinitialize(data) { initialize(data); },
  showSpinnerScreen() { show('spinner', ...spinner('qwi.spinner.wait')); },
  showReconnectScreen() { show('reconnect', ...spinner('qwi.spinner.reconnect')); },
  showResumeScreen() { show('resume', ...spinner('qwi.spinner.resume')); },
  showQuittingScreen() { closeDialog(); show('quitting', ...spinner('qwi.spinner.quitting')); },
  showOnboardingSpinner() { show('onboarding-spinner', ...spinner('qwi.spinner.wait')); },
  showWelcomeScreen(data) {
    const d = parse(data);
    show('welcome',
      el('h1', { text: t('qwi.welcome.title') }),
      el('p', { text: t('qwi.welcome.desc') }),
      d.showSSOInfo ? el('p', { id: 'welcome-sso', text: t('qwi.welcome.ssoInfo') }) : null,
      d.showElevationInfo ? el('p', { id: 'welcome-elevation', text: t('qwi.welcome.elevationInfo') }) : null,
      d.showLoginItemInfo ? el('p', { id: 'welcome-login-item', text: t('qwi.welcome.loginItemInfo') }) : null,
      button('primary', t('qwi.common.continue'), 'welcome-continue',
        (event) => busyPress(event.currentTarget, 'welcomeContinue')));
  },
  // The sign-in view takes the window below a 40-pixel strip: only the top bar shows here.
  showSUSIScreen() { show('susi'); document.body.classList.add('strip'); },
  showSSOPollingScreen(data) {
    const d = parse(data);
    show('sso-polling',
      el('div', { class: 'spinner' }),
      el('h1', { text: t('qwi.sso.polling.title') }),
      el('p', { text: t('qwi.sso.polling.desc') }),
      d.showSigninHereOption === true
        ? button('link', t('qwi.sso.signinHere'), 'signin-here', () => send('signinHere')) : null);
  },
  showWebSSOPollingScreen() {
    show('web-sso-polling', el('div', { class: 'spinner' }), el('h1', { text: t('qwi.sso.polling.title') }),
      el('p', { text: t('qwi.sso.polling.desc') }));
  },
  showGDPRScreen(data) {
    const d = parse(data);
    show('gdpr',
      el('h1', { text: t('qwi.gdpr.title') }),
      el('p', { text: t('qwi.gdpr.desc') }),
      el('p', { id: 'gdpr-email', text: state.email || '' }),
      d.showPIINotice ? el('p', { id: 'gdpr-pii', text: t('qwi.gdpr.piiNotice') }) : null,
      el('p', {},
        button('link', t('qwi.gdpr.learnMore'), 'gdpr-learn-more', () => send('piiLearnMoreClicked')),
        document.createTextNode(' '),
        button('link', t('qwi.gdpr.accountPreferences'), 'gdpr-preferences', () => send('piiAccountPreferencesClicked'))),
      button('primary', t('qwi.common.continue'), 'gdpr-continue', () => send('gdprConfirmed')));
  },
  updateUserProfile(data) {
    state.email = parse(data).email || '';
    const node = document.getElementById('gdpr-email');
    if (node) node.textContent = state.email;
  },
  showMainScreen() { mainScreen(); },
  showProgressScreen() { if (state.screen !== 'main') mainScreen(); },
  updateProgress(data) { updateProgress(parse(data)); },
  vcRedistInstallationStart() {},
  showInstallCompleteToast() {
    if (state.toastShown) return;
    state.toastShown = true;
    const toast = document.getElementById('toast');
    toast.replaceChildren(
      el('strong', { text: t('qwi.toast.installed.title') }),
      el('p', { text: t('qwi.toast.installed.desc') }),
      button('primary', t('qwi.toast.open'), 'toast-open', () => { toastAnalytics('open'); send('openQWD'); }),
      button('secondary', t('qwi.toast.dismiss'), 'toast-dismiss', () => {
        toastAnalytics('dismiss');
        toast.hidden = true;
      }));
    toast.hidden = false;
  },
  showInstallComplete() {
    document.getElementById('toast').hidden = true;
    show('install-complete',
      el('h1', { text: t('qwi.complete.title') }),
      el('p', { text: t('qwi.complete.desc') }),
      button('primary', t('qwi.toast.open'), 'complete-open', () => send('openQWD')));
  },
  showLaunchingScreen() { show('launching', ...spinner('qwi.launching.desc')); },
  showErrorAlert(data) { alertDialog(parse(data)); },
  showProxyAlert() { proxyDialog(); },
  showCompatibilityErrorAlert(data) { alertDialog(parse(data)); },
  showQuitConfirmation(data) { quitDialog(parse(data)); },
  showLCTQuitConfirm() {
    openDialog('lct-quit',
      el('h2', { text: t('qwi.lct.quit.title') }),
      el('p', { text: t('qwi.lct.quit.desc') }),
      el('div', { class: 'buttons' },
        button('secondary', t('qwi.quit.continue'), 'lct-continue', () => { closeDialog(); send('quitConfirmationNoClicked'); }),
        button('primary', t('qwi.quit.quit'), 'lct-quit', () => {
          closeDialog();
          send('quitConfirmationYesClicked', JSON.stringify({ feedback: '', lctConsentValue: false }));
        })));
  },
  showLCTProgress() { closeDialog(); show('lct-progress', ...spinner('qwi.lct.progress')); },
  showLCTComplete() {
    show('lct-complete',
      el('h1', { text: t('qwi.lct.complete.title') }),
      el('p', { text: t('qwi.lct.complete.desc') }),
      button('primary', t('qwi.quit.quit'), 'lct-done', () => send('postLCTWorkflowQuit')));
  },
  loadSurvey(data) { survey(parse(data)); },
  loadOnboarding(data) { onboarding(parse(data)); },
  loadMessagingClient() {},
  initMessagingClient() {},
  reinitMessagingClient() {},
};

function initialize(data) {
  const d = parse(data);
  state.init = d;
  state.strings = d.localizationStringMap && typeof d.localizationStringMap === 'object' ? d.localizationStringMap : {};
  document.documentElement.lang = (d.locale || 'en_US').replace('_', '-');
  document.body.classList.toggle('high-dpi', d.isHighDpi === 'true');
  document.getElementById('topnav-title').textContent = t('qwi.window.title');
}

function mainScreen() {
  state.progress = null;
  show('main',
    el('h1', { id: 'progress-title', text: t('qwi.installation.title') }),
    el('div', { class: 'bar', id: 'progress-bar' }, el('div', { id: 'progress-fill' })),
    el('p', { id: 'progress-desc', text: t('qwi.installation.desc.init') }),
    el('p', { id: 'progress-time', class: 'code', text: '' }));
}

function updateProgress(d) {
  if (state.screen !== 'main') mainScreen();
  const value = Math.max(0, Math.min(100, parseFloat(d.progress) || 0));
  state.progress = d;
  document.getElementById('progress-title').textContent = t(d.progressTitle || 'qwi.installation.title');
  document.getElementById('progress-desc').textContent = t(d.progressDescription || 'qwi.installation.desc.init');
  document.getElementById('progress-bar').classList.toggle('slow', d.slowDownProgress === true);
  document.getElementById('progress-fill').style.width = value + '%';
  const min = parseInt(d.minutesLeftMin, 10) || 0;
  const max = parseInt(d.minutesLeftMax, 10) || 0;
  document.getElementById('progress-time').textContent =
    max > 0 ? t('qwi.minutesLeft').replace('{min}', String(min)).replace('{max}', String(max)) : '';
}

function toastAnalytics(action) {
  send('sendToastAnalytics', JSON.stringify({
    'event.type': 'click', 'event.subType': 'toast', 'event.value': 'install-complete', 'content.action': action,
  }));
}

function consentBox(lctData) {
  if (!lctData || lctData.enableLct !== true) return null;
  const box = el('input', { type: 'checkbox', id: 'lct-consent' });
  box.checked = lctData.lctConsentPrechecked === true;
  return el('label', {}, box, document.createTextNode(' ' + t('qwi.lctConsent.desc')));
}

function consentValue() {
  const box = document.getElementById('lct-consent');
  return box ? box.checked : false;
}

// The four dialog kinds: error, confirmation, information and compatibility.
function alertDialog(d) {
  const buttons = d.buttonsData || {};
  const kind = d.dialogType || (d.showIncompatibilityDetails === 'true' ? 'compatibility' : 'error');
  let description = t(d.errorType || 'qwi.error.generic');
  if (d.errorParam) {
    description = description.replace('{0}', d.errorParam);
    if (d.appendParamsAtEnd === 'true') description += ' ' + d.errorParam;
  }
  const actions = {
    onConfirm() {
      closeDialog();
      if (buttons.confirmActionUrl) send('openurl', buttons.confirmActionUrl);
      else send('retryClicked');
    },
    onQuit() {
      const consent = consentValue();
      closeDialog();
      if (buttons.showQuitConfirm === 'true') send('cancelButtonClicked');
      else send('quitConfirmationYesClicked', JSON.stringify({ feedback: '', lctConsentValue: consent }));
    },
  };
  const fixes = Array.isArray(d.errorFixes) && d.errorFixes.length
    ? el('ul', { id: 'error-fixes' }, ...d.errorFixes.map((fix) => el('li', { text: t(String(fix)) }))) : null;
  const more = d.moreInfoLink
    ? button('link', t('qwi.error.moreInfo'), 'error-more-info', () => send('errorLinkClicked', d.moreInfoLink)) : null;
  const primary = buttons.primaryButtonStr
    ? button('primary', t('qwi.button.' + buttons.primaryButtonStr), 'dialog-primary',
      () => actions[buttons.primaryButtonActionStr || 'onConfirm']()) : null;
  const secondary = buttons.secondaryButtonStr
    ? button('secondary', t('qwi.button.' + buttons.secondaryButtonStr), 'dialog-secondary',
      () => actions[buttons.secondaryButtonActionStr || 'onQuit']()) : null;
  openDialog(kind,
    el('h2', { text: t(d.errorTitle || 'qwi.error.install.title') }),
    el('p', { id: 'error-text', text: description }),
    d.additionalErrorDescription ? el('p', { text: t(d.additionalErrorDescription) }) : null,
    fixes,
    more,
    d.errorCode ? el('p', { class: 'code', id: 'error-code', text: t('qwi.error.code') + ' ' + d.errorCode }) : null,
    consentBox(d.lctData),
    el('div', { class: 'buttons' }, secondary, primary));
}

function proxyDialog() {
  const user = el('input', { type: 'text', id: 'proxy-user', autocomplete: 'off' });
  const password = el('input', { type: 'password', id: 'proxy-password', autocomplete: 'off' });
  const remember = el('input', { type: 'checkbox', id: 'proxy-remember' });
  openDialog('proxy',
    el('h2', { text: t('qwi.proxy.title') }),
    el('p', { text: t('qwi.proxy.desc') }),
    el('label', {}, document.createTextNode(t('qwi.proxy.user')), user),
    el('label', {}, document.createTextNode(t('qwi.proxy.password')), password),
    el('label', {}, remember, document.createTextNode(' ' + t('qwi.proxy.remember'))),
    el('div', { class: 'buttons' },
      button('secondary', t('qwi.button.cancel'), 'proxy-cancel', () => { closeDialog(); send('cancelButtonClicked'); }),
      button('primary', t('qwi.proxy.login'), 'proxy-login', () => {
        const answer = { userName: user.value, password: password.value, rememberMe: remember.checked ? 'true' : 'false' };
        closeDialog();
        send('proxyAlertLoginButtonClicked', JSON.stringify(answer));
      })));
}

function quitDialog(d) {
  const options = Array.isArray(d.feedbackOptions) ? d.feedbackOptions : [];
  const reasons = options.map((option, i) => {
    const radio = el('input', { type: 'radio', name: 'quit-reason', value: String(option), id: 'quit-reason-' + i });
    return el('label', {}, radio, document.createTextNode(' ' + t('qwi.quit.reason.' + option)));
  });
  openDialog('quit',
    el('h2', { text: t('qwi.quit.title') }),
    el('p', { text: t('qwi.quit.desc') }),
    d.showQuitConfirmationFeedback === true ? el('div', { id: 'quit-reasons' }, ...reasons) : null,
    consentBox(d.lctData),
    el('div', { class: 'buttons' },
      button('secondary', t('qwi.quit.continue'), 'quit-no', () => { closeDialog(); send('quitConfirmationNoClicked'); }),
      button('primary', t('qwi.quit.quit'), 'quit-yes', () => {
        const chosen = document.querySelector('input[name=quit-reason]:checked');
        const feedback = chosen ? JSON.stringify({ feedbackOption: chosen.value }) : '';
        const answer = { feedback, lctConsentValue: consentValue() };
        closeDialog();
        send('quitConfirmationYesClicked', JSON.stringify(answer));
      })));
}

// Survey payload: { "surveyId", "title", "questions": [ { "id", "text", "options": [ { "id", "text" } ] } ] }.
function survey(d) {
  const questions = Array.isArray(d.questions) ? d.questions : [];
  const answered = new Set();
  show('survey',
    el('h1', { text: String(d.title || t('qwi.survey.title')) }),
    ...questions.map((q) => el('div', { class: 'survey-question' },
      el('p', { text: String(q.text || '') }),
      ...(Array.isArray(q.options) ? q.options : []).map((o) => button('secondary', String(o.text || ''),
        'survey-' + q.id + '-' + o.id, () => {
          send('surveyAction', JSON.stringify({ surveyId: d.surveyId, questionId: q.id, optionId: o.id }));
          answered.add(q.id);
          if (answered.size === questions.length) send('surveyAllQuestionsAnswered');
        })))));
  send('surveyRendered', JSON.stringify({ surveyId: d.surveyId, questionCount: questions.length }));
}

// Onboarding payload: { "cards": [ { "id", "title", "text" } ] }.
function onboarding(d) {
  const cards = Array.isArray(d.cards) ? d.cards : [];
  let index = 0;
  const holder = el('div', { id: 'carousel' });
  const render = () => {
    const card = cards[index] || {};
    holder.replaceChildren(el('div', { class: 'carousel-card' },
      el('h1', { text: String(card.title || '') }), el('p', { text: String(card.text || '') })));
  };
  render();
  show('onboarding', holder,
    button('primary', t('qwi.onboarding.next'), 'onboarding-next', () => {
      send('onboardingAction', JSON.stringify({ action: 'next', cardId: (cards[index] || {}).id }));
      if (index + 1 < cards.length) { index += 1; render(); }
    }));
  send('onboardingRendered', JSON.stringify({ cardCount: cards.length }));
}

// ---- Bridge ------------------------------------------------------------------------------------

window.messageFromNative = function (name, data) {
  const handler = Object.prototype.hasOwnProperty.call(screens, name) ? screens[name] : null;
  if (handler) handler(data);
  else send('logMessage', 'Unhandled message from native: ' + name);
};

document.getElementById('logo').addEventListener('click', () => send('qwLogoClick'));
const topnav = document.getElementById('topnav');
topnav.addEventListener('mousedown', (event) => { if (event.target === topnav) send('topNavDragStart'); });
topnav.addEventListener('dblclick', (event) => { if (event.target === topnav) send('topNavDoubleClick'); });
window.addEventListener('load', () => send('documentReady'));
