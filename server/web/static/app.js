// The administration page: a client of the JSON API under /api/v1, like the
// app. Every text that comes from the server, from media files or from users
// is put into the page as text (textContent, attribute values), never parsed
// as markup; the page's policy allows only this script and its own styles.

// ---------------------------------------------------------------- Texts

// A text is a string with {0}, {1}… for its arguments, or {one, other} for a
// text that depends on the number given as first argument.
const TEXTS = {
  fr: {
    "lang.other": "English",
    "lang.switch": "Switch to English",
    connecting: "Connexion au serveur…",
    "unreachable.title": "Le serveur ne répond pas",
    "unreachable.body": "La page n'obtient pas de réponse de Sumbra Server. Vérifiez qu'il tourne, puis réessayez.",
    retry: "Réessayer",
    signOut: "Se déconnecter",
    save: "Enregistrer",
    cancel: "Annuler",
    close: "Fermer",
    loading: "Chargement…",
    "field.name": "Nom du compte",
    "field.password": "Mot de passe",
    "field.newPassword": "Nouveau mot de passe",
    "field.passwordHint": "8 caractères au moins.",
    "field.confirm": "Confirmer le mot de passe",
    "err.mismatch": "Les deux mots de passe ne sont pas identiques.",
    "err.required": "Remplissez tous les champs.",
    "err.network": "Le serveur ne répond pas.",
    "err.http": "Le serveur a répondu par une erreur {0}.",
    "setup.title": "Bienvenue sur Sumbra Server",
    "setup.intro":
      "Ce serveur n'a pas encore de compte. Créez le compte administrateur : il gère les bibliothèques, les comptes et les réglages du serveur.",
    "setup.submit": "Créer le compte administrateur",
    "setup.taken": "Un administrateur vient d'être créé : connectez-vous.",
    "login.title": "Connexion",
    "login.intro": "Connectez-vous avec un compte administrateur de ce serveur.",
    "login.submit": "Se connecter",
    "login.expired": "Votre session a pris fin : reconnectez-vous.",
    "login.passwordChanged": "Mot de passe changé : reconnectez-vous avec le nouveau.",
    "login.deleted": "Votre compte a été supprimé.",
    "member.title": "Page réservée aux administrateurs",
    "member.body":
      "Vous êtes connecté avec le compte « {0} », qui n'est pas un compte administrateur. Cette page sert à administrer le serveur.",
    "member.app": "Pour écouter vos médias, utilisez l'app Sumbra.",
    "whoami": "{0}",
    "tabs.label": "Sections",
    "tab.library": "Bibliothèque",
    "tab.sources": "Sources",
    "tab.accounts": "Comptes",
    "tab.services": "Services en ligne",
    "tab.server": "Serveur",
    "lib.views": "Parcourir par",
    "lib.artists": "Artistes",
    "lib.albums": "Albums",
    "lib.songs": "Morceaux",
    "lib.search": "Rechercher…",
    "lib.searchLabel": "Rechercher dans la bibliothèque",
    "lib.filterArtist": "Artiste : {0}",
    "lib.filterAlbum": "Album : {0}",
    "lib.removeFilter": "Retirer le filtre « {0} »",
    "lib.empty": "La bibliothèque est vide. Ajoutez un dossier dans l'onglet Sources, puis scannez-le.",
    "lib.noMatch": "Aucun résultat.",
    "lib.countArtists": { one: "{0} artiste", other: "{0} artistes" },
    "lib.countAlbums": { one: "{0} album", other: "{0} albums" },
    "lib.countSongs": { one: "{0} morceau", other: "{0} morceaux" },
    "lib.range": "{0}–{1} sur {2}",
    "lib.pageOf": "Page {0} sur {1}",
    "lib.prev": "Précédent",
    "lib.next": "Suivant",
    "lib.first": "Première page",
    "lib.last": "Dernière page",
    "lib.unknownArtist": "Artiste inconnu",
    "lib.noAlbum": "Sans album",
    "lib.more": "Afficher la suite",
    "col.number": "N°",
    "col.title": "Titre",
    "col.artist": "Artiste",
    "col.album": "Album",
    "col.duration": "Durée",
    "track.artist": "Artiste",
    "track.albumArtist": "Artiste de l'album",
    "track.album": "Album",
    "track.year": "Année",
    "track.number": "Piste",
    "track.disc": "Disque",
    "track.genre": "Genre",
    "track.composer": "Compositeur",
    "track.comment": "Commentaire",
    "track.duration": "Durée",
    "track.format": "Format",
    "track.bitrate": "Débit",
    "track.sampleRate": "Échantillonnage",
    "track.channels": "Canaux",
    "track.size": "Taille",
    "track.path": "Chemin",
    "track.file": "Fichier image",
    "track.content": "Contenu",
    "track.gain": "Gain",
    "track.problem": "Problème signalé",
    "content.music": "musique",
    "content.audiobook": "livre audio",
    "content.ignored": "ignoré",
    "unit.kbps": "{0} kbit/s",
    "unit.hz": "{0} Hz",
    "unit.db": "{0} dB",
    "src.title": "Dossiers de la bibliothèque",
    "src.intro":
      "Sumbra indexe les médias de ces dossiers du serveur. Un scan relit un dossier et met l'index à jour ; il ne modifie jamais les fichiers.",
    "src.add": "Ajouter un dossier",
    "src.empty": "Aucun dossier pour l'instant : ajoutez-en un pour remplir la bibliothèque.",
    "src.tracks": { one: "{0} élément indexé", other: "{0} éléments indexés" },
    "src.lastScan": "Dernier scan : {0}",
    "src.never": "Jamais scanné",
    "src.scan": "Scanner",
    "src.scanning": "Scan en cours…",
    "src.remove": "Retirer",
    "src.removeConfirm":
      "Retirer le dossier « {0} » de la bibliothèque ? Son index est effacé (morceaux, places dans les playlists) ; les fichiers restent sur le disque.",
    "src.removed": "Dossier retiré de la bibliothèque.",
    "src.added": "Dossier ajouté : scannez-le pour indexer ses médias.",
    "src.already": "Ce dossier fait déjà partie de la bibliothèque.",
    "scan.done": "Scan terminé en {0}",
    "scan.added": "Ajoutés",
    "scan.updated": "Mis à jour",
    "scan.removed": "Retirés",
    "scan.failed": "En échec",
    "scan.errors": "Fichiers en échec",
    "scan.more": { one: "… et {0} autre échec", other: "… et {0} autres échecs" },
    "scan.error": "Le scan a échoué : {0}",
    "kind.music": "Musique",
    "kind.video": "Vidéo",
    "kind.podcasts": "Podcasts",
    "kind.audiobooks": "Livres audio",
    "kind.mixed": "Mixte",
    "fs.title": "Choisir un dossier du serveur",
    "fs.roots": "Points de départ",
    "fs.up": "Dossier parent",
    "fs.path": "Chemin du dossier",
    "fs.pathPlaceholder": "Chemin absolu, par exemple /srv/musique",
    "fs.go": "Ouvrir",
    "fs.empty": "Aucun sous-dossier.",
    "fs.pick": "Choisissez un point de départ ou saisissez un chemin.",
    "fs.truncated": "Seuls les 5 000 premiers sous-dossiers sont affichés.",
    "fs.kind": "Type de contenu",
    "fs.choose": "Ajouter ce dossier",
    "root.home": "Dossier personnel",
    "root.root": "Racine",
    "acc.title": "Comptes",
    "acc.intro":
      "Les administrateurs gèrent le serveur depuis cette page ; les membres écoutent leurs médias avec l'app Sumbra.",
    "acc.you": "vous",
    "acc.admin": "Administrateur",
    "acc.member": "Membre",
    "acc.created": "Créé le {0}",
    "acc.changePassword": "Changer le mot de passe",
    "acc.delete": "Supprimer",
    "acc.deleteConfirm": "Supprimer le compte « {0} » ? Ses appareils sont déconnectés.",
    "acc.deleted": "Compte « {0} » supprimé.",
    "acc.new": "Nouveau compte",
    "acc.role": "Rôle",
    "acc.create": "Créer le compte",
    "acc.createdOk": "Compte « {0} » créé.",
    "acc.pwTitle": "Nouveau mot de passe pour « {0} »",
    "acc.pwNote": "Toutes les sessions de ce compte prennent fin : ses appareils devront se reconnecter.",
    "acc.pwOk": "Mot de passe de « {0} » changé.",
    "acc.none": "Aucun compte.",
    "svc.title": "Services en ligne",
    "svc.intro":
      "Clés et comptes des services qui fournissent affiches, sous-titres et informations sur la musique. Les clés enregistrées ne sont jamais affichées : saisissez une nouvelle valeur pour en remplacer une.",
    "svc.general": "Général",
    "svc.language": "Langue des recherches",
    "svc.languageHint": "Affiches et sous-titres sont cherchés dans cette langue.",
    "svc.posters": "Affiches de films",
    "svc.subtitles": "Sous-titres",
    "svc.tmdbKey": "Clé TMDB",
    "svc.omdbKey": "Clé OMDb",
    "svc.fanartKey": "Clé Fanart",
    "svc.openSubtitlesKey": "Clé OpenSubtitles",
    "svc.openSubtitlesKeyHint": "Vide : la clé intégrée au serveur est utilisée.",
    "svc.openSubtitlesUser": "Compte OpenSubtitles",
    "svc.openSubtitlesPassword": "Mot de passe OpenSubtitles",
    "svc.subdlKey": "Clé SubDL",
    "svc.subsourceKey": "Clé SubSource",
    "svc.musicBrainzURL": "Adresse d'un serveur MusicBrainz",
    "svc.musicBrainzHint": "Vide : le service public est utilisé.",
    "svc.set": "Enregistrée",
    "svc.unset": "Non définie",
    "svc.willClear": "Sera effacée",
    "svc.newValue": "Saisir une nouvelle valeur",
    "svc.firstValue": "Saisir une valeur",
    "svc.clear": "Effacer",
    "svc.keep": "Garder",
    "svc.save": "Enregistrer",
    "svc.reset": "Annuler les changements",
    "svc.saved": "Réglages enregistrés.",
    "svc.nothing": "Aucun changement à enregistrer.",
    "srv.title": "Ce serveur",
    "srv.refresh": "Actualiser",
    "srv.name": "Nom",
    "srv.id": "Identifiant",
    "srv.version": "Version",
    "srv.build": "{0} (build {1})",
    "srv.mode": "Mode",
    "srv.address": "Adresse",
    "srv.addressHint": "À saisir dans l'app si elle ne trouve pas le serveur d'elle-même.",
    "srv.status": "État",
    "srv.ok": "En service",
    "srv.licences": "Licences des composants libres",
    "mode.server": "Serveur",
    "mode.embedded": "Intégré à l'app",
  },
  en: {
    "lang.other": "Français",
    "lang.switch": "Passer en français",
    connecting: "Connecting to the server…",
    "unreachable.title": "The server does not answer",
    "unreachable.body": "The page gets no answer from Sumbra Server. Check that it is running, then try again.",
    retry: "Try again",
    signOut: "Sign out",
    save: "Save",
    cancel: "Cancel",
    close: "Close",
    loading: "Loading…",
    "field.name": "Account name",
    "field.password": "Password",
    "field.newPassword": "New password",
    "field.passwordHint": "At least 8 characters.",
    "field.confirm": "Confirm the password",
    "err.mismatch": "The two passwords differ.",
    "err.required": "Fill in every field.",
    "err.network": "The server does not answer.",
    "err.http": "The server answered with error {0}.",
    "setup.title": "Welcome to Sumbra Server",
    "setup.intro":
      "This server has no account yet. Create the administrator account: it manages the server's libraries, accounts and settings.",
    "setup.submit": "Create the administrator account",
    "setup.taken": "An administrator was just created: sign in.",
    "login.title": "Sign in",
    "login.intro": "Sign in with an administrator account of this server.",
    "login.submit": "Sign in",
    "login.expired": "Your session has ended: sign in again.",
    "login.passwordChanged": "Password changed: sign in with the new one.",
    "login.deleted": "Your account was deleted.",
    "member.title": "For administrators only",
    "member.body":
      "You are signed in as “{0}”, which is not an administrator account. This page administers the server.",
    "member.app": "To play your media, use the Sumbra app.",
    "whoami": "{0}",
    "tabs.label": "Sections",
    "tab.library": "Library",
    "tab.sources": "Sources",
    "tab.accounts": "Accounts",
    "tab.services": "Online services",
    "tab.server": "Server",
    "lib.views": "Browse by",
    "lib.artists": "Artists",
    "lib.albums": "Albums",
    "lib.songs": "Songs",
    "lib.search": "Search…",
    "lib.searchLabel": "Search the library",
    "lib.filterArtist": "Artist: {0}",
    "lib.filterAlbum": "Album: {0}",
    "lib.removeFilter": "Remove the filter “{0}”",
    "lib.empty": "The library is empty. Add a folder in the Sources tab, then scan it.",
    "lib.noMatch": "No results.",
    "lib.countArtists": { one: "{0} artist", other: "{0} artists" },
    "lib.countAlbums": { one: "{0} album", other: "{0} albums" },
    "lib.countSongs": { one: "{0} song", other: "{0} songs" },
    "lib.range": "{0}–{1} of {2}",
    "lib.pageOf": "Page {0} of {1}",
    "lib.prev": "Previous",
    "lib.next": "Next",
    "lib.first": "First page",
    "lib.last": "Last page",
    "lib.unknownArtist": "Unknown artist",
    "lib.noAlbum": "No album",
    "lib.more": "Show more",
    "col.number": "No.",
    "col.title": "Title",
    "col.artist": "Artist",
    "col.album": "Album",
    "col.duration": "Duration",
    "track.artist": "Artist",
    "track.albumArtist": "Album artist",
    "track.album": "Album",
    "track.year": "Year",
    "track.number": "Track",
    "track.disc": "Disc",
    "track.genre": "Genre",
    "track.composer": "Composer",
    "track.comment": "Comment",
    "track.duration": "Duration",
    "track.format": "Format",
    "track.bitrate": "Bit rate",
    "track.sampleRate": "Sample rate",
    "track.channels": "Channels",
    "track.size": "Size",
    "track.path": "Path",
    "track.file": "Image file",
    "track.content": "Content",
    "track.gain": "Gain",
    "track.problem": "Reported problem",
    "content.music": "music",
    "content.audiobook": "audiobook",
    "content.ignored": "ignored",
    "unit.kbps": "{0} kbit/s",
    "unit.hz": "{0} Hz",
    "unit.db": "{0} dB",
    "src.title": "Library folders",
    "src.intro":
      "Sumbra indexes the media in these folders of the server. A scan reads a folder again and updates the index; it never changes the files.",
    "src.add": "Add a folder",
    "src.empty": "No folder yet: add one to fill the library.",
    "src.tracks": { one: "{0} indexed item", other: "{0} indexed items" },
    "src.lastScan": "Last scan: {0}",
    "src.never": "Never scanned",
    "src.scan": "Scan",
    "src.scanning": "Scanning…",
    "src.remove": "Remove",
    "src.removeConfirm":
      "Remove the folder “{0}” from the library? Its index is erased (tracks, places in playlists); the files stay on disk.",
    "src.removed": "Folder removed from the library.",
    "src.added": "Folder added: scan it to index its media.",
    "src.already": "This folder is already part of the library.",
    "scan.done": "Scan finished in {0}",
    "scan.added": "Added",
    "scan.updated": "Updated",
    "scan.removed": "Removed",
    "scan.failed": "Failed",
    "scan.errors": "Files that failed",
    "scan.more": { one: "… and {0} more failure", other: "… and {0} more failures" },
    "scan.error": "The scan failed: {0}",
    "kind.music": "Music",
    "kind.video": "Video",
    "kind.podcasts": "Podcasts",
    "kind.audiobooks": "Audiobooks",
    "kind.mixed": "Mixed",
    "fs.title": "Choose a folder on the server",
    "fs.roots": "Starting points",
    "fs.up": "Parent folder",
    "fs.path": "Folder path",
    "fs.pathPlaceholder": "Absolute path, for example /srv/music",
    "fs.go": "Open",
    "fs.empty": "No sub-folders.",
    "fs.pick": "Pick a starting point or type a path.",
    "fs.truncated": "Only the first 5,000 sub-folders are shown.",
    "fs.kind": "Kind of content",
    "fs.choose": "Add this folder",
    "root.home": "Home folder",
    "root.root": "Root",
    "acc.title": "Accounts",
    "acc.intro": "Administrators manage the server from this page; members play their media with the Sumbra app.",
    "acc.you": "you",
    "acc.admin": "Administrator",
    "acc.member": "Member",
    "acc.created": "Created {0}",
    "acc.changePassword": "Change password",
    "acc.delete": "Delete",
    "acc.deleteConfirm": "Delete the account “{0}”? Its devices are signed out.",
    "acc.deleted": "Account “{0}” deleted.",
    "acc.new": "New account",
    "acc.role": "Role",
    "acc.create": "Create the account",
    "acc.createdOk": "Account “{0}” created.",
    "acc.pwTitle": "New password for “{0}”",
    "acc.pwNote": "Every session of this account ends: its devices must sign in again.",
    "acc.pwOk": "Password of “{0}” changed.",
    "acc.none": "No accounts.",
    "svc.title": "Online services",
    "svc.intro":
      "Keys and accounts of the services that provide posters, subtitles and music information. Saved keys are never shown: type a new value to replace one.",
    "svc.general": "General",
    "svc.language": "Language of searches",
    "svc.languageHint": "Posters and subtitles are searched in this language.",
    "svc.posters": "Film posters",
    "svc.subtitles": "Subtitles",
    "svc.tmdbKey": "TMDB key",
    "svc.omdbKey": "OMDb key",
    "svc.fanartKey": "Fanart key",
    "svc.openSubtitlesKey": "OpenSubtitles key",
    "svc.openSubtitlesKeyHint": "Empty: the server's built-in key is used.",
    "svc.openSubtitlesUser": "OpenSubtitles account",
    "svc.openSubtitlesPassword": "OpenSubtitles password",
    "svc.subdlKey": "SubDL key",
    "svc.subsourceKey": "SubSource key",
    "svc.musicBrainzURL": "Address of a MusicBrainz server",
    "svc.musicBrainzHint": "Empty: the public service is used.",
    "svc.set": "Saved",
    "svc.unset": "Not set",
    "svc.willClear": "Will be cleared",
    "svc.newValue": "Type a new value",
    "svc.firstValue": "Type a value",
    "svc.clear": "Clear",
    "svc.keep": "Keep",
    "svc.save": "Save",
    "svc.reset": "Undo changes",
    "svc.saved": "Settings saved.",
    "svc.nothing": "Nothing to save.",
    "srv.title": "This server",
    "srv.refresh": "Refresh",
    "srv.name": "Name",
    "srv.id": "Identifier",
    "srv.version": "Version",
    "srv.build": "{0} (build {1})",
    "srv.mode": "Mode",
    "srv.address": "Address",
    "srv.addressHint": "Type it in the app when the app does not find the server by itself.",
    "srv.status": "Status",
    "srv.ok": "Running",
    "srv.licences": "Open-source licences",
    "mode.server": "Server",
    "mode.embedded": "Built into the app",
  },
};

// English renderings of the server's messages, by message code, with the
// server's placeholders (%@, %lld, %1$@…). A message whose code is missing
// here is shown with its French text.
const MESSAGES_EN = {
  text: "%@",
  colon: "%1$@: %2$@",
  notFound: "not found",
  "api.badJSON": "invalid JSON body",
  "api.badID": "invalid identifier",
  "api.notBuilt": "feature not available on this server yet",
  "file.missing": "file not found on disk",
  "auth.required": "sign-in required",
  "auth.adminOnly": "reserved for the server's administrator",
  "auth.badLogin": "wrong name or password",
  "auth.badName": "invalid account name (1 to 64 characters, without / or \\)",
  "auth.shortPassword": { one: "password too short (at least %lld character)", other: "password too short (at least %lld characters)" },
  "auth.nameTaken": "this account name already exists",
  "auth.hasAdmin": "this server already has an administrator: sign in",
  "auth.userNotFound": "account not found",
  "auth.lastAdmin": "this is the only administrator: create another administrator first",
  "server.accountsOnly": "accounts exist only on Sumbra Server",
  "server.browseOnly": "folder browsing exists only on Sumbra Server",
  "settings.unknown": "unknown setting: %@",
  "settings.badMusicBrainzURL": "invalid MusicBrainz address: “%@”",
  "access.denied": "access denied: %@",
  "access.sandbox": "Sumbra Server only reads the folders chosen on this Mac, in its menu bar menu (“Add a folder…”): %@",
  "path.mustBeAbsolute": "the path must be absolute",
  "path.notAbsolute": "the path must be absolute: “%@”",
  "folder.notFound": "folder not found: %@",
  "folder.unreachable": "folder unreachable: %@",
  "folder.notFolder": "not a folder: “%@”",
  "library.unknownKind": "unknown library kind: “%@”",
  "playlist.emptyName": "empty playlist name",
  "scan.walk": "reading the folder %1$@: %2$@",
};

const LANGS = ["fr", "en"];
const STORE_LANG = "sumbra.lang";
const STORE_TOKEN = "sumbra.token";
const DEVICE = "Page d'administration";

function pickLanguage() {
  const saved = localStorage.getItem(STORE_LANG);
  if (LANGS.includes(saved)) return saved;
  for (const l of navigator.languages || [navigator.language || ""]) {
    const base = String(l).toLowerCase().slice(0, 2);
    if (LANGS.includes(base)) return base;
  }
  return "en";
}

const state = {
  lang: pickLanguage(),
  token: localStorage.getItem(STORE_TOKEN) || "",
  health: null,
  user: null,
  tab: "",
  loaded: {}, // tab name → true once its data was asked for
};

function plural(lang, n) {
  if (lang === "fr") return n === 0 || n === 1 ? "one" : "other";
  return n === 1 ? "one" : "other";
}

// t(key, args…): the page's text in the current language.
function t(key, ...args) {
  let s = TEXTS[state.lang][key] ?? TEXTS.fr[key] ?? key;
  if (typeof s === "object") s = s[plural(state.lang, Number(args[0]))] ?? s.other;
  return s.replace(/\{(\d+)\}/g, (_, i) => {
    const v = args[Number(i)];
    if (v === undefined || v === null) return "";
    return typeof v === "number" ? formatNumber(v) : String(v);
  });
}

function formatNumber(n) {
  return new Intl.NumberFormat(state.lang).format(n);
}

function formatDuration(ms) {
  if (!ms || ms < 0) return "";
  let s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

function formatSeconds(ms) {
  const s = (ms || 0) / 1000;
  const opts = s < 10 ? { maximumFractionDigits: 1 } : { maximumFractionDigits: 0 };
  return new Intl.NumberFormat(state.lang, { style: "unit", unit: "second", unitDisplay: "short", ...opts }).format(s);
}

function formatDate(text, withTime) {
  if (!text) return "";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const opts = withTime ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "long" };
  return new Intl.DateTimeFormat(state.lang, opts).format(d);
}

function formatSize(bytes) {
  if (!bytes) return "";
  const units = state.lang === "fr" ? ["o", "Ko", "Mo", "Go", "To"] : ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const n = new Intl.NumberFormat(state.lang, { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v);
  return `${n} ${units[u]}`;
}

// ---------------------------------------------------------------- Server messages

// Renders a message ({code, args}) with the English texts; null when a code
// of the message or of a nested one has no English text.
function renderMessage(m) {
  if (!m || typeof m !== "object" || typeof m.code !== "string") return null;
  const args = Array.isArray(m.args) ? m.args : [];
  const arg = (a) => {
    if (typeof a === "string") return a;
    if (typeof a === "number") return String(a);
    if (a && typeof a === "object") return renderMessage(a);
    return "";
  };
  if (m.code === "list" || m.code === "errors") {
    const parts = args.map(arg);
    return parts.includes(null) ? null : parts.join(m.code === "list" ? ", " : " ; ");
  }
  if (m.code === "capitalized") {
    const inner = arg(args[0]);
    return inner === null ? null : inner.charAt(0).toUpperCase() + inner.slice(1);
  }
  let tpl = MESSAGES_EN[m.code];
  if (tpl === undefined) return null;
  if (typeof tpl === "object") {
    const n = args.find((a) => typeof a === "number");
    tpl = n === 1 ? tpl.one : tpl.other;
  }
  let next = 0;
  let unknown = false;
  const out = tpl.replace(/%(?:(\d+)\$)?(@|lld|%)/g, (_, pos, kind) => {
    if (kind === "%") return "%";
    const i = pos !== undefined ? Number(pos) - 1 : next++;
    if (i < 0 || i >= args.length) return "";
    const v = arg(args[i]);
    if (v === null) unknown = true;
    return v ?? "";
  });
  return unknown ? null : out;
}

// The text of a message in the page's language: French from the server's own
// rendering, English from the code where the page knows it.
function messageText(french, msg) {
  if (state.lang === "en") {
    const en = renderMessage(msg);
    if (en !== null) return en;
  }
  return french || (msg && msg.code) || "";
}

class ApiError extends Error {
  constructor(status, body, text) {
    super(body && typeof body.error === "string" ? body.error : text || `HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
  get code() {
    return this.body && this.body.errorMsg ? this.body.errorMsg.code : "";
  }
}

function errorText(err) {
  if (!(err instanceof ApiError)) return String(err && err.message ? err.message : err);
  if (err.status === 0) return t("err.network");
  if (err.body && typeof err.body.error === "string") return messageText(err.body.error, err.body.errorMsg);
  return t("err.http", err.status);
}

// ---------------------------------------------------------------- API

const OPEN_ROUTES = ["/health", "/auth/setup", "/auth/login"];

async function api(method, path, body) {
  const headers = {};
  if (state.token && !OPEN_ROUTES.includes(path)) headers.Authorization = `Bearer ${state.token}`;
  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch {
    throw new ApiError(0, null, "");
  }
  const text = await res.text().catch(() => "");
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const err = new ApiError(res.status, data, text.trim());
    // A token that the server no longer knows: back to the sign-in form.
    if (res.status === 401 && headers.Authorization) sessionEnded("login.expired");
    throw err;
  }
  return data;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : "";
}

// The address of a track's picture: the token travels in the path, since a
// picture element sends no header.
function artworkURL(id) {
  return `/t/${encodeURIComponent(state.token)}/api/v1/tracks/${encodeURIComponent(id)}/artwork`;
}

// ---------------------------------------------------------------- DOM helpers

const $ = (id) => document.getElementById(id);

// h(tag, attributes, children…): an element. "text" sets its text, "class"
// its classes, "on<event>" adds a listener; children are nodes or texts.
function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k === "class") e.className = v;
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, "");
    else e.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function show(node, visible) {
  node.hidden = !visible;
}

function setStatus(node, text, kind) {
  node.textContent = text || "";
  node.classList.toggle("error", kind === "error");
}

// Shows an error under a form; a key of the page's texts (rather than a text
// from the server) follows a change of language.
function formError(form, text, key) {
  const p = form.querySelector(".form-error");
  p.textContent = key ? t(key) : text || "";
  p.dataset.key = key || "";
  show(p, !!(text || key));
}

let toastTimer = 0;
function toast(text) {
  const n = $("toast");
  n.textContent = text;
  show(n, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show(n, false), 4000);
}

function busy(button, on) {
  button.disabled = on;
  button.classList.toggle("busy", on);
}

// A tile standing for an artist or album without a picture: initials on a
// colour taken from the name.
function initialsTile(name, extraClass) {
  const words = String(name || "?").trim().split(/\s+/).filter(Boolean);
  const letters = (words.length > 1 ? words[0][0] + words[1][0] : (words[0] || "?").slice(0, 2)).toUpperCase();
  let hash = 0;
  for (const ch of String(name)) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return h("div", { class: `tile hue-${hash % 8} ${extraClass || ""}`, "aria-hidden": "true", text: letters });
}

function artworkImage(track, cls) {
  const img = h("img", { class: cls, alt: "", loading: "lazy", decoding: "async", src: artworkURL(track.id) });
  img.addEventListener("error", () => img.replaceWith(initialsTile(track.album || track.title, cls)), { once: true });
  return img;
}

function applyTexts(root) {
  for (const n of root.querySelectorAll("[data-i18n]")) n.textContent = t(n.dataset.i18n);
  for (const n of root.querySelectorAll("[data-i18n-placeholder]")) n.placeholder = t(n.dataset.i18nPlaceholder);
  for (const n of root.querySelectorAll("[data-i18n-aria-label]")) n.setAttribute("aria-label", t(n.dataset.i18nAriaLabel));
}

// ---------------------------------------------------------------- Views and session

const VIEWS = ["loading", "unreachable", "setup", "login", "member", "admin"];

function showView(name) {
  for (const v of VIEWS) show($(`view-${v}`), v === name);
  const signedIn = name === "admin" || name === "member";
  show($("sign-out"), name === "admin");
  show($("whoami"), signedIn && !!state.user);
  $("whoami").textContent = state.user ? state.user.name : "";
  state.view = name;
}

function setToken(token) {
  state.token = token || "";
  if (token) localStorage.setItem(STORE_TOKEN, token);
  else localStorage.removeItem(STORE_TOKEN);
}

function sessionEnded(noteKey) {
  setToken("");
  state.user = null;
  state.loaded = {};
  closeDialogs();
  showLogin(noteKey);
}

function showLogin(noteKey) {
  const note = $("login-note");
  note.textContent = noteKey ? t(noteKey) : "";
  note.dataset.key = noteKey || "";
  show(note, !!noteKey);
  const form = $("login-form");
  formError(form, "");
  form.reset();
  showView("login");
  form.elements.name.focus();
}

function renderHeader() {
  const hlt = state.health;
  $("server-label").textContent = hlt && hlt.name ? hlt.name : "";
  const sw = $("lang-switch");
  sw.textContent = t("lang.other");
  sw.setAttribute("aria-label", t("lang.switch"));
  sw.lang = state.lang === "fr" ? "en" : "fr";
}

async function boot() {
  showView("loading");
  try {
    state.health = await api("GET", "/health");
  } catch {
    showView("unreachable");
    return;
  }
  renderHeader();
  if (state.health.needsSetup) {
    setToken("");
    showView("setup");
    $("setup-form").elements.name.focus();
    return;
  }
  if (!state.token) {
    showLogin();
    return;
  }
  try {
    state.user = await api("GET", "/auth/me");
  } catch (err) {
    if (err.status !== 401) showView("unreachable");
    return;
  }
  enter();
}

// After sign-in: administrators get the tabs, everyone else the notice.
function enter() {
  state.loaded = {};
  if (!state.user.admin) {
    $("member-body").textContent = t("member.body", state.user.name);
    showView("member");
    return;
  }
  showView("admin");
  selectTab(tabFromHash());
}

async function signOut() {
  try {
    await api("POST", "/auth/logout");
  } catch {
    // The token is forgotten here whatever the server said.
  }
  sessionEnded("");
}

function closeDialogs() {
  for (const d of document.querySelectorAll("dialog[open]")) d.close();
}

function setupForms() {
  $("setup-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password, confirm } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    if (password.value !== confirm.value) return formError(form, "", "err.mismatch");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const s = await api("POST", "/auth/setup", { name: name.value, password: password.value, device: DEVICE });
      setToken(s.token);
      state.user = s.user;
      state.health.needsSetup = false;
      form.reset();
      enter();
    } catch (err) {
      if (err.status === 409) {
        state.health.needsSetup = false;
        showLogin("setup.taken");
      } else {
        formError(form, errorText(err));
      }
    } finally {
      busy(button, false);
    }
  });

  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const s = await api("POST", "/auth/login", { name: name.value, password: password.value, device: DEVICE });
      setToken(s.token);
      state.user = s.user;
      show($("login-note"), false);
      form.reset();
      enter();
    } catch (err) {
      formError(form, errorText(err));
      password.select();
    } finally {
      busy(button, false);
    }
  });

  $("sign-out").addEventListener("click", signOut);
  $("member-sign-out").addEventListener("click", signOut);
  $("retry").addEventListener("click", boot);
  $("lang-switch").addEventListener("click", () => setLanguage(state.lang === "fr" ? "en" : "fr"));
}

function setLanguage(lang) {
  state.lang = lang;
  localStorage.setItem(STORE_LANG, lang);
  document.documentElement.lang = lang;
  applyTexts(document);
  renderHeader();
  // Texts built from data are built again from what is already loaded.
  const note = $("login-note");
  if (note.dataset.key) note.textContent = t(note.dataset.key);
  if (state.user) $("member-body").textContent = t("member.body", state.user.name);
  for (const f of document.querySelectorAll(".form-error")) {
    if (f.dataset.key) f.textContent = t(f.dataset.key);
  }
  if (state.view === "admin") {
    renderLibrary();
    renderSources();
    renderAccounts();
    renderServices();
    renderServer();
    if ($("password-dialog").open) $("password-title").textContent = t("acc.pwTitle", passwordTarget.name);
    if ($("track-dialog").open && shownTrack) renderTrack(shownTrack);
    if ($("fs-dialog").open) renderFolders();
  }
}

// ---------------------------------------------------------------- Tabs

const TABS = ["library", "sources", "accounts", "services", "server"];

function tabFromHash() {
  const name = location.hash.replace(/^#/, "");
  return TABS.includes(name) ? name : "library";
}

function selectTab(name) {
  state.tab = name;
  for (const tab of TABS) {
    const link = $(`tab-${tab}`);
    const on = tab === name;
    link.setAttribute("aria-selected", on ? "true" : "false");
    link.classList.toggle("active", on);
    show($(`panel-${tab}`), on);
  }
  if (!state.loaded[name]) {
    state.loaded[name] = true;
    LOADERS[name]();
  }
}

const LOADERS = {
  library: () => loadLibrary(),
  sources: () => loadSources(),
  accounts: () => loadAccounts(),
  services: () => loadServices(),
  server: () => loadServer(),
};

window.addEventListener("hashchange", () => {
  if (state.view === "admin") selectTab(tabFromHash());
});

// ---------------------------------------------------------------- Library

const PAGE_SIZE = 100;
const CHUNK = 240; // items of a long listing added to the page at a time

const lib = {
  view: "artists",
  q: "",
  artist: "", // sort artist (album artist, else artist)
  album: "",
  offset: 0,
  data: null, // the answer shown: list of artists or albums, or a track page
  error: null,
  seq: 0,
  loading: false,
};

async function loadLibrary() {
  const seq = ++lib.seq;
  lib.loading = true;
  lib.error = null;
  renderLibraryStatus();
  let data;
  try {
    if (lib.view === "artists") {
      data = await api("GET", `/artists${query({ q: lib.q.trim() })}`);
    } else if (lib.view === "albums") {
      data = await api("GET", `/albums${query({ q: lib.q.trim(), artist: lib.artist })}`);
    } else {
      data = await api(
        "GET",
        `/tracks${query({
          media: "audio",
          q: lib.q.trim(),
          albumArtist: lib.artist,
          album: lib.album,
          limit: PAGE_SIZE,
          offset: lib.offset,
        })}`,
      );
    }
  } catch (err) {
    if (seq !== lib.seq) return;
    lib.loading = false;
    lib.data = null;
    lib.error = err;
    renderLibrary();
    return;
  }
  if (seq !== lib.seq) return; // a newer request was sent meanwhile
  lib.loading = false;
  lib.data = data;
  renderLibrary();
}

function libraryGo(changes) {
  Object.assign(lib, { offset: 0 }, changes);
  lib.data = null;
  $("lib-search").value = lib.q;
  renderLibrary();
  loadLibrary();
}

function renderLibraryStatus() {
  const status = $("lib-status");
  if (lib.loading && !lib.data) setStatus(status, t("loading"));
  else if (lib.error) setStatus(status, errorText(lib.error), "error");
}

function renderLibrary() {
  for (const b of document.querySelectorAll("#panel-library [data-view]")) {
    b.setAttribute("aria-pressed", b.dataset.view === lib.view ? "true" : "false");
  }
  renderFilters();
  const body = $("lib-body");
  const status = $("lib-status");
  body.replaceChildren();
  show($("lib-pager"), false);
  show($("lib-head"), false);
  setStatus(status, "");
  renderLibraryStatus();
  const data = lib.data;
  if (!data) return;
  if (lib.view === "artists") renderArtists(body, status, data);
  else if (lib.view === "albums") renderAlbums(body, status, data);
  else renderSongs(body, status, data);
}

function renderFilters() {
  const box = $("lib-filters");
  box.replaceChildren();
  const chip = (label, clear) =>
    h(
      "button",
      { type: "button", class: "chip removable", "aria-label": t("lib.removeFilter", label), onclick: clear },
      h("span", { text: label }),
      h("span", { class: "chip-x", "aria-hidden": "true", text: "✕" }),
    );
  if (lib.artist && lib.view !== "artists") {
    box.append(chip(t("lib.filterArtist", lib.artist), () => libraryGo({ artist: "", album: "" })));
  }
  if (lib.album && lib.view === "songs") {
    box.append(chip(t("lib.filterAlbum", lib.album), () => libraryGo({ album: "", view: "albums" })));
  }
  show(box, box.childElementCount > 0);
}

function emptyText() {
  return lib.q.trim() || lib.artist || lib.album ? t("lib.noMatch") : t("lib.empty");
}

// Appends a long listing in chunks as the reader scrolls, so that tens of
// thousands of entries never sit in the page at once before they are needed.
function appendInChunks(container, items, make) {
  let done = 0;
  const more = h("button", { type: "button", class: "ghost more", text: t("lib.more") });
  const add = () => {
    const frag = document.createDocumentFragment();
    const end = Math.min(items.length, done + CHUNK);
    for (; done < end; done++) frag.append(make(items[done], done));
    container.append(frag);
    if (done >= items.length) {
      observer.disconnect();
      more.remove();
    }
  };
  const observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) add();
  });
  more.addEventListener("click", add);
  add();
  if (done < items.length) {
    container.after(more);
    observer.observe(more);
    // The button goes with the listing when the listing is replaced.
    const cleanup = new MutationObserver(() => {
      if (!container.isConnected) {
        observer.disconnect();
        more.remove();
        cleanup.disconnect();
      }
    });
    cleanup.observe(container.parentNode, { childList: true });
  }
}

function renderArtists(body, status, artists) {
  setStatus(status, t("lib.countArtists", artists.length));
  if (artists.length === 0) {
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  const list = h("ul", { class: "artist-list" });
  body.append(list);
  appendInChunks(list, artists, (a) =>
    h(
      "li",
      {},
      h(
        "button",
        { type: "button", class: "artist", onclick: () => libraryGo({ view: "albums", artist: a.name, album: "", q: "" }) },
        initialsTile(a.name, "avatar"),
        h(
          "span",
          { class: "artist-text" },
          h("span", { class: "name", text: a.name }),
          h("span", { class: "meta", text: `${t("lib.countAlbums", a.albumCount)} · ${t("lib.countSongs", a.trackCount)}` }),
        ),
      ),
    ),
  );
}

function renderAlbums(body, status, albums) {
  setStatus(status, t("lib.countAlbums", albums.length));
  if (albums.length === 0) {
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  const grid = h("ul", { class: "album-grid" });
  body.append(grid);
  appendInChunks(grid, albums, (a) => {
    const meta = [a.year ? String(a.year) : "", t("lib.countSongs", a.trackCount), formatDuration(a.durationMs)]
      .filter(Boolean)
      .join(" · ");
    return h(
      "li",
      {},
      h(
        "button",
        {
          type: "button",
          class: "album",
          onclick: () => libraryGo({ view: "songs", album: a.title, artist: a.artist, q: "" }),
        },
        initialsTile(a.title, "cover"),
        h("span", { class: "name", text: a.title }),
        h("span", { class: "artist-name", text: a.artist || t("lib.unknownArtist") }),
        h("span", { class: "meta", text: meta }),
      ),
    );
  });
}

function renderSongs(body, status, page) {
  const items = page.items || [];
  const total = page.total || 0;
  if (total === 0) {
    setStatus(status, "");
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  const first = lib.offset + 1;
  const last = lib.offset + items.length;
  setStatus(status, `${t("lib.countSongs", total)} · ${t("lib.range", first, last, total)}`);

  if (lib.album) renderAlbumHead(items);

  const byAlbum = !!lib.album;
  const table = h("div", { class: `songs${byAlbum ? " by-album" : ""}`, role: "table" });
  table.append(
    h(
      "div",
      { class: "song head", role: "row" },
      h("span", { class: "c-art", role: "columnheader", text: byAlbum ? t("col.number") : "" }),
      h("span", { class: "c-title", role: "columnheader", text: t("col.title") }),
      h("span", { class: "c-artist", role: "columnheader", text: t("col.artist") }),
      h("span", { class: "c-album", role: "columnheader", text: t("col.album") }),
      h("span", { class: "c-dur", role: "columnheader", text: t("col.duration") }),
    ),
  );
  for (const tr of items) {
    let lead;
    if (byAlbum) lead = h("span", { class: "num", text: tr.trackNumber ? String(tr.trackNumber) : "" });
    else if (tr.hasArtwork) lead = artworkImage(tr, "thumb");
    else lead = initialsTile(tr.album || tr.title, "thumb");
    table.append(
      h(
        "button",
        { type: "button", class: "song", role: "row", onclick: () => openTrack(tr) },
        h("span", { class: "c-art", role: "cell" }, lead),
        h(
          "span",
          { class: "c-title", role: "cell" },
          h("span", { class: "title", text: tr.title }),
          h("span", { class: "sub", text: [tr.artist, tr.album].filter(Boolean).join(" — ") }),
        ),
        h("span", { class: "c-artist", role: "cell", text: tr.artist || "" }),
        h("span", { class: "c-album", role: "cell", text: tr.album || "" }),
        h("span", { class: "c-dur", role: "cell", text: formatDuration(tr.durationMs) }),
      ),
    );
  }
  body.append(table);

  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const current = Math.floor(lib.offset / PAGE_SIZE) + 1;
  show($("lib-pager"), pages > 1);
  $("lib-page").textContent = t("lib.pageOf", current, pages);
  $("lib-first").disabled = $("lib-prev").disabled = current <= 1;
  $("lib-next").disabled = $("lib-last").disabled = current >= pages;
}

function renderAlbumHead(items) {
  const head = $("lib-head");
  const withArt = items.find((tr) => tr.hasArtwork);
  const sample = items[0];
  const year = items.reduce((y, tr) => Math.max(y, tr.year || 0), 0);
  head.replaceChildren(
    withArt ? artworkImage(withArt, "cover large") : initialsTile(lib.album, "cover large"),
    h(
      "div",
      { class: "lib-head-text" },
      h("h2", { text: lib.album }),
      h("p", { class: "artist-name", text: lib.artist || (sample && sample.artist) || t("lib.unknownArtist") }),
      h("p", { class: "meta", text: [year ? String(year) : "", sample && sample.genre].filter(Boolean).join(" · ") }),
    ),
  );
  show(head, true);
}

function setupLibrary() {
  for (const b of document.querySelectorAll("#panel-library [data-view]")) {
    b.addEventListener("click", () => {
      const view = b.dataset.view;
      const changes = { view, q: $("lib-search").value };
      // The artist chosen stays as a filter of albums and songs; an album
      // only means something in the song list.
      if (view === "artists") Object.assign(changes, { artist: "", album: "" });
      if (view === "albums") changes.album = "";
      libraryGo(changes);
    });
  }
  let timer = 0;
  const search = $("lib-search");
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      lib.q = search.value;
      lib.offset = 0;
      loadLibrary();
    }, 250);
  });
  search.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      clearTimeout(timer);
      lib.q = search.value;
      lib.offset = 0;
      loadLibrary();
    }
  });
  const goPage = (offset) => {
    lib.offset = Math.max(0, offset);
    loadLibrary();
    $("lib-status").scrollIntoView({ block: "nearest" });
  };
  const lastOffset = () => Math.max(0, Math.ceil((lib.data?.total || 0) / PAGE_SIZE) - 1) * PAGE_SIZE;
  $("lib-first").addEventListener("click", () => goPage(0));
  $("lib-prev").addEventListener("click", () => goPage(lib.offset - PAGE_SIZE));
  $("lib-next").addEventListener("click", () => goPage(lib.offset + PAGE_SIZE));
  $("lib-last").addEventListener("click", () => goPage(lastOffset()));
}

let shownTrack = null;

function openTrack(track) {
  shownTrack = track;
  renderTrack(track);
  $("track-dialog").showModal();
}

function renderTrack(tr) {
  $("track-title").textContent = tr.title;
  const art = $("track-art");
  art.replaceChildren(tr.hasArtwork ? artworkImage(tr, "cover large") : initialsTile(tr.album || tr.title, "cover large"));
  const rows = [
    ["track.artist", tr.artist],
    ["track.albumArtist", tr.albumArtist],
    ["track.album", tr.album],
    ["track.year", tr.year ? String(tr.year) : ""], // a year, not a quantity: no digit grouping
    ["track.number", tr.trackNumber],
    ["track.disc", tr.discNumber],
    ["track.genre", tr.genre],
    ["track.composer", tr.composer],
    ["track.duration", formatDuration(tr.durationMs)],
    ["track.format", [tr.format, tr.audioCodec].filter(Boolean).join(" · ")],
    ["track.bitrate", tr.bitrate ? t("unit.kbps", tr.bitrate) : ""],
    ["track.sampleRate", tr.sampleRate ? t("unit.hz", tr.sampleRate) : ""],
    ["track.channels", tr.channels],
    ["track.gain", typeof tr.gainDb === "number" ? t("unit.db", tr.gainDb) : ""],
    ["track.content", tr.content ? t(`content.${tr.content}`) : ""],
    ["track.size", formatSize(tr.size)],
    ["track.path", tr.path],
    ["track.file", tr.file],
    ["track.comment", tr.comment],
    ["track.problem", tr.problem],
  ];
  $("track-info").replaceChildren(...infoRows(rows));
}

function infoRows(rows) {
  const out = [];
  for (const [key, value] of rows) {
    if (value === undefined || value === null || value === "" || value === 0) continue;
    const dd = h("dd", { text: typeof value === "number" ? formatNumber(value) : String(value) });
    if (key === "track.path" || key === "track.file" || key === "srv.id" || key === "srv.address") dd.classList.add("mono");
    out.push(h("div", { class: "info-row" }, h("dt", { text: t(key) }), dd));
  }
  return out;
}

// ---------------------------------------------------------------- Sources

const sources = {
  list: null,
  error: null,
  scanning: new Set(), // library ids
  results: new Map(), // library id → {result} or {error}
};

async function loadSources() {
  try {
    sources.list = await api("GET", "/libraries");
    sources.error = null;
  } catch (err) {
    sources.error = err;
  }
  renderSources();
}

function renderSources() {
  const box = $("src-list");
  const status = $("src-status");
  box.replaceChildren();
  setStatus(status, "");
  if (sources.error) setStatus(status, errorText(sources.error), "error");
  if (!sources.list) {
    if (!sources.error) setStatus(status, t("loading"));
    return;
  }
  if (sources.list.length === 0) {
    box.append(h("p", { class: "empty", text: t("src.empty") }));
    return;
  }
  for (const l of sources.list) box.append(sourceCard(l));
}

function sourceCard(l) {
  const scanning = sources.scanning.has(l.id);
  const scan = h("button", {
    type: "button",
    class: "primary small",
    text: scanning ? t("src.scanning") : t("src.scan"),
    onclick: () => scanLibrary(l),
  });
  if (scanning) busy(scan, true);
  const remove = h("button", {
    type: "button",
    class: "ghost small danger-text",
    text: t("src.remove"),
    onclick: () => removeLibrary(l),
  });
  remove.disabled = scanning;
  const card = h(
    "article",
    { class: "card source", "data-library": l.id },
    h(
      "div",
      { class: "source-main" },
      h("p", { class: "source-path mono", text: l.path }),
      h(
        "p",
        { class: "meta" },
        h("span", { class: `badge kind-${l.kind}`, text: t(`kind.${l.kind}`) }),
        h("span", { text: t("src.tracks", l.trackCount || 0) }),
        h("span", { text: l.lastScan ? t("src.lastScan", formatDate(l.lastScan, true)) : t("src.never") }),
      ),
    ),
    h("div", { class: "actions" }, scan, remove),
  );
  const res = sources.results.get(l.id);
  if (res) card.append(scanReport(res));
  return card;
}

function scanReport(res) {
  if (res.error) return h("p", { class: "scan-report error", role: "alert", text: t("scan.error", errorText(res.error)) });
  const r = res.result;
  const stat = (key, n, cls) =>
    h("span", { class: `stat ${cls || ""}` }, h("strong", { text: formatNumber(n || 0) }), " ", h("span", { text: t(key) }));
  const box = h(
    "div",
    { class: "scan-report", role: "status" },
    h("p", { class: "scan-title", text: t("scan.done", formatSeconds(r.durationMs)) }),
    h(
      "p",
      { class: "stats" },
      stat("scan.added", r.added),
      stat("scan.updated", r.updated),
      stat("scan.removed", r.removed),
      stat("scan.failed", r.failed, r.failed ? "bad" : ""),
    ),
  );
  const errors = Array.isArray(r.errors) ? r.errors : [];
  if (errors.length) {
    const msgs = Array.isArray(r.errorsMsg) ? r.errorsMsg : [];
    box.append(
      h("p", { class: "scan-errors-title", text: t("scan.errors") }),
      h("ul", { class: "scan-errors mono" }, errors.map((fr, i) => h("li", { text: messageText(fr, msgs[i]) }))),
    );
    if (r.failed > errors.length) box.append(h("p", { class: "muted", text: t("scan.more", r.failed - errors.length) }));
  }
  return box;
}

async function scanLibrary(l) {
  sources.scanning.add(l.id);
  sources.results.delete(l.id);
  renderSources();
  try {
    const result = await api("POST", `/libraries/${l.id}/scan`);
    sources.results.set(l.id, { result });
  } catch (err) {
    sources.results.set(l.id, { error: err });
  } finally {
    sources.scanning.delete(l.id);
  }
  // The track counts and the library tab change with a scan.
  libraryChanged();
  await loadSources();
}

function libraryChanged() {
  state.loaded.library = false;
  lib.data = null;
  if (state.tab === "library") {
    state.loaded.library = true;
    loadLibrary();
  }
}

function removeLibrary(l) {
  confirmAction(t("src.removeConfirm", l.path), t("src.remove"), async () => {
    await api("DELETE", `/libraries/${l.id}`);
    sources.results.delete(l.id);
    toast(t("src.removed"));
    libraryChanged();
    await loadSources();
  });
}

// ---------------------------------------------------------------- Folder browser

const fs = {
  listing: null, // answer of /fs for the current folder (roots only at first)
  roots: [],
  error: null,
};

function openFolderBrowser() {
  const d = $("fs-dialog");
  formError(d, "");
  d.showModal();
  browse(fs.listing && fs.listing.path ? fs.listing.path : "");
}

async function browse(path) {
  const d = $("fs-dialog");
  formError(d, "");
  try {
    const listing = await api("GET", `/fs${query({ path })}`);
    fs.listing = listing;
    fs.roots = listing.roots || [];
  } catch (err) {
    formError(d, errorText(err));
    if (!fs.listing) fs.listing = { roots: [], folders: [] };
  }
  renderFolders();
}

function rootName(r) {
  if (r.name === "Dossier personnel") return t("root.home");
  if (r.name === "Racine") return t("root.root");
  return r.name;
}

function renderFolders() {
  const listing = fs.listing || { folders: [] };
  $("fs-roots").replaceChildren(
    ...fs.roots.map((r) =>
      h("button", {
        type: "button",
        class: `chip${listing.path === r.path ? " selected" : ""}`,
        title: r.path,
        text: rootName(r),
        onclick: () => browse(r.path),
      }),
    ),
  );
  const path = listing.path || "";
  const input = $("fs-path");
  if (document.activeElement !== input || !input.value) input.value = path;
  $("fs-up").disabled = !listing.parent;
  $("fs-choose").disabled = !path;
  const list = $("fs-list");
  list.replaceChildren();
  const note = $("fs-note");
  if (!path) {
    note.textContent = t("fs.pick");
    show(note, true);
    return;
  }
  const folders = listing.folders || [];
  if (folders.length === 0) list.append(h("li", { class: "empty", text: t("fs.empty") }));
  const frag = document.createDocumentFragment();
  for (const f of folders) {
    frag.append(
      h(
        "li",
        {},
        h(
          "button",
          { type: "button", class: "folder", title: f.path, onclick: () => browse(f.path) },
          h("span", { class: "folder-icon", "aria-hidden": "true" }),
          h("span", { class: "folder-name", text: f.name }),
        ),
      ),
    );
  }
  list.append(frag);
  list.scrollTop = 0;
  note.textContent = listing.truncated ? t("fs.truncated") : "";
  show(note, !!listing.truncated);
}

async function addChosenFolder() {
  const d = $("fs-dialog");
  const path = fs.listing && fs.listing.path;
  if (!path) return;
  const button = $("fs-choose");
  busy(button, true);
  formError(d, "");
  try {
    const before = (sources.list || []).map((l) => l.id);
    const l = await api("POST", "/libraries", { path, kind: $("fs-kind").value });
    d.close();
    toast(before.includes(l.id) ? t("src.already") : t("src.added"));
    await loadSources();
    const card = document.querySelector(`[data-library="${CSS.escape(String(l.id))}"]`);
    if (card) card.scrollIntoView({ block: "nearest" });
  } catch (err) {
    formError(d, errorText(err));
  } finally {
    busy(button, false);
    $("fs-choose").disabled = !(fs.listing && fs.listing.path);
  }
}

function setupSources() {
  $("src-add").addEventListener("click", openFolderBrowser);
  $("fs-up").addEventListener("click", () => fs.listing && fs.listing.parent && browse(fs.listing.parent));
  $("fs-path-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const p = $("fs-path").value.trim();
    if (p) browse(p);
  });
  $("fs-choose").addEventListener("click", addChosenFolder);
}

// ---------------------------------------------------------------- Accounts

const accounts = { list: null, error: null };
let passwordTarget = null;

async function loadAccounts() {
  try {
    accounts.list = await api("GET", "/users");
    accounts.error = null;
  } catch (err) {
    accounts.error = err;
  }
  renderAccounts();
}

function renderAccounts() {
  const box = $("acc-list");
  const status = $("acc-status");
  box.replaceChildren();
  setStatus(status, "");
  if (accounts.error) setStatus(status, errorText(accounts.error), "error");
  if (!accounts.list) {
    if (!accounts.error) setStatus(status, t("loading"));
    return;
  }
  if (accounts.list.length === 0) box.append(h("p", { class: "empty", text: t("acc.none") }));
  for (const u of accounts.list) {
    const me = state.user && state.user.id === u.id;
    box.append(
      h(
        "article",
        { class: "card account", "data-user": u.id },
        initialsTile(u.name, "avatar"),
        h(
          "div",
          { class: "account-main" },
          h(
            "p",
            { class: "name" },
            h("span", { text: u.name }),
            me ? h("span", { class: "you", text: `(${t("acc.you")})` }) : null,
          ),
          h(
            "p",
            { class: "meta" },
            h("span", { class: `badge ${u.admin ? "admin" : "member"}`, text: u.admin ? t("acc.admin") : t("acc.member") }),
            u.created ? h("span", { text: t("acc.created", formatDate(u.created)) }) : null,
          ),
        ),
        h(
          "div",
          { class: "actions" },
          h("button", { type: "button", class: "ghost small", text: t("acc.changePassword"), onclick: () => openPassword(u) }),
          h("button", { type: "button", class: "ghost small danger-text", text: t("acc.delete"), onclick: () => deleteAccount(u) }),
        ),
      ),
    );
  }
}

function deleteAccount(u) {
  confirmAction(t("acc.deleteConfirm", u.name), t("acc.delete"), async () => {
    await api("DELETE", `/users/${u.id}`);
    if (state.user && state.user.id === u.id) {
      sessionEnded("login.deleted");
      return;
    }
    toast(t("acc.deleted", u.name));
    await loadAccounts();
  });
}

function openPassword(u) {
  passwordTarget = u;
  const form = $("password-form");
  form.reset();
  formError(form, "");
  $("password-title").textContent = t("acc.pwTitle", u.name);
  $("password-dialog").showModal();
  form.elements.password.focus();
}

function setupAccounts() {
  $("acc-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password, role } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const u = await api("POST", "/users", { name: name.value, password: password.value, admin: role.value === "admin" });
      form.reset();
      toast(t("acc.createdOk", u.name));
      await loadAccounts();
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });

  $("password-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { password, confirm } = form.elements;
    formError(form, "");
    if (!password.value) return formError(form, "", "err.required");
    if (password.value !== confirm.value) return formError(form, "", "err.mismatch");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    const u = passwordTarget;
    try {
      await api("PUT", `/users/${u.id}/password`, { password: password.value });
      $("password-dialog").close();
      // A password change ends every session of the account, this one too.
      if (state.user && state.user.id === u.id) sessionEnded("login.passwordChanged");
      else toast(t("acc.pwOk", u.name));
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });
}

// ---------------------------------------------------------------- Confirmation

let confirmRun = null;

function confirmAction(text, label, run) {
  const d = $("confirm-dialog");
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = label;
  formError(d, "");
  confirmRun = run;
  d.showModal();
  d.querySelector("[data-close]").focus();
}

function setupConfirm() {
  $("confirm-ok").addEventListener("click", async () => {
    const d = $("confirm-dialog");
    const button = $("confirm-ok");
    busy(button, true);
    try {
      await confirmRun();
      if (d.open) d.close();
    } catch (err) {
      formError(d, errorText(err));
    } finally {
      busy(button, false);
    }
  });
  for (const b of document.querySelectorAll("dialog [data-close]")) {
    b.addEventListener("click", () => b.closest("dialog").close());
  }
  // A click on the backdrop closes a dialog, as Escape does.
  for (const d of document.querySelectorAll("dialog")) {
    d.addEventListener("click", (ev) => {
      if (ev.target === d) d.close();
    });
  }
}

// ---------------------------------------------------------------- Online services

const SECRETS = [
  "tmdbKey",
  "omdbKey",
  "fanartKey",
  "openSubtitlesKey",
  "openSubtitlesPassword",
  "subdlKey",
  "subsourceKey",
];
const PLAIN_SETTINGS = ["language", "openSubtitlesUser", "musicBrainzURL"];
const SEARCH_LANGUAGES = ["fr", "en", "de", "es", "it", "nl", "pt", "sv", "da", "no", "fi", "pl", "cs", "ja", "ko", "zh"];

const services = { settings: null, error: null, clear: new Set() };

async function loadServices() {
  try {
    services.settings = await api("GET", "/settings");
    services.error = null;
  } catch (err) {
    services.error = err;
  }
  services.clear.clear();
  fillServices();
}

// Puts the loaded settings into the form; secrets are never in the form:
// only whether each is set.
function fillServices() {
  const form = $("svc-form");
  const s = services.settings;
  show(form, !!s);
  formError(form, "");
  renderServices();
  if (!s) return;
  for (const k of PLAIN_SETTINGS) form.elements[k].value = s[k] || "";
  for (const k of SECRETS) form.elements[k].value = "";
}

function renderServices() {
  const form = $("svc-form");
  const s = services.settings;
  const status = $("svc-status");
  setStatus(status, "");
  if (services.error) setStatus(status, errorText(services.error), "error");
  else if (!s) setStatus(status, t("loading"));
  if (!s) return;

  const sel = form.elements.language;
  const current = sel.value || s.language || "fr";
  const names = new Intl.DisplayNames([state.lang], { type: "language" });
  const codes = SEARCH_LANGUAGES.includes(s.language) ? SEARCH_LANGUAGES : [s.language, ...SEARCH_LANGUAGES];
  sel.replaceChildren(
    ...codes.map((c) => {
      let label = c;
      try {
        label = names.of(c) || c;
      } catch {
        // A stored code that is no language tag stays as it is.
      }
      return h("option", { value: c, text: `${label.charAt(0).toUpperCase()}${label.slice(1)} (${c})` });
    }),
  );
  sel.value = codes.includes(current) ? current : s.language;

  for (const box of form.querySelectorAll(".secret")) renderSecret(box, s);
}

function renderSecret(box, s) {
  const key = box.dataset.key;
  const isSet = !!s[key];
  const clearing = services.clear.has(key);
  const old = box.querySelector("input");
  const typed = old ? old.value : "";
  const id = `svc-${key}`;
  const input = h("input", {
    id,
    name: key,
    type: "password",
    autocomplete: "new-password",
    spellcheck: "false",
    placeholder: isSet ? t("svc.newValue") : t("svc.firstValue"),
  });
  input.value = typed;
  input.disabled = clearing;
  const badge = h("span", {
    class: `badge ${clearing ? "warn" : isSet ? "ok" : "off"}`,
    text: clearing ? t("svc.willClear") : isSet ? t("svc.set") : t("svc.unset"),
  });
  const toggle = isSet
    ? h("button", {
        type: "button",
        class: "ghost small",
        text: clearing ? t("svc.keep") : t("svc.clear"),
        onclick: () => {
          if (clearing) services.clear.delete(key);
          else services.clear.add(key);
          input.value = "";
          renderSecret(box, s);
        },
      })
    : null;
  const label = h("label", { for: id, text: t(`svc.${key}`) });
  const hint = key === "openSubtitlesKey" ? h("small", { class: "hint", text: t("svc.openSubtitlesKeyHint") }) : null;
  box.replaceChildren(
    ...[h("div", { class: "secret-head" }, label, badge), h("div", { class: "secret-row" }, input, toggle), hint].filter(Boolean),
  );
}

function servicesPatch() {
  const form = $("svc-form");
  const s = services.settings;
  const patch = {};
  for (const k of PLAIN_SETTINGS) {
    const v = form.elements[k].value.trim();
    if (v !== (s[k] || "")) patch[k] = v;
  }
  // A secret travels only when a new value was typed, or to empty it.
  for (const k of SECRETS) {
    if (services.clear.has(k)) patch[k] = "";
    else if (form.elements[k].value !== "") patch[k] = form.elements[k].value;
  }
  return patch;
}

function setupServices() {
  const form = $("svc-form");
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    formError(form, "");
    const patch = servicesPatch();
    if (Object.keys(patch).length === 0) {
      toast(t("svc.nothing"));
      return;
    }
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      services.settings = await api("PATCH", "/settings", patch);
      services.clear.clear();
      for (const k of SECRETS) form.elements[k].value = "";
      fillServices();
      toast(t("svc.saved"));
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });
  $("svc-reset").addEventListener("click", () => {
    services.clear.clear();
    for (const k of SECRETS) form.elements[k].value = "";
    fillServices();
  });
}

// ---------------------------------------------------------------- Server

async function loadServer() {
  setStatus($("srv-status"), "");
  try {
    state.health = await api("GET", "/health");
  } catch (err) {
    setStatus($("srv-status"), errorText(err), "error");
  }
  renderHeader();
  renderServer();
}

function renderServer() {
  const hlt = state.health;
  if (!hlt) return;
  const version = hlt.build ? t("srv.build", hlt.version, hlt.build) : hlt.version;
  const rows = infoRows([
    ["srv.name", hlt.name],
    ["srv.status", hlt.status === "ok" ? t("srv.ok") : hlt.status],
    ["srv.version", version],
    ["srv.mode", hlt.mode ? t(`mode.${hlt.mode}`) : ""],
    ["srv.id", hlt.id],
    ["srv.address", hlt.address],
  ]);
  const addr = rows.find((r) => r.firstChild.textContent === t("srv.address"));
  if (addr) addr.append(h("dd", { class: "hint", text: t("srv.addressHint") }));
  $("srv-info").replaceChildren(...rows);
}

function setupServer() {
  $("srv-refresh").addEventListener("click", loadServer);
}

// ---------------------------------------------------------------- Start

function start() {
  document.documentElement.lang = state.lang;
  applyTexts(document);
  renderHeader();
  setupForms();
  setupLibrary();
  setupSources();
  setupAccounts();
  setupConfirm();
  setupServices();
  setupServer();
  boot();
}

start();
