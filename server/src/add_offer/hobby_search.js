// Characters of a typed text as the server counts them: code points, once the Unicode white space
// at both ends is gone. The describe step counts with it too.
window.typedChars = (function () {
  const ends = new RegExp('^\\p{White_Space}+|\\p{White_Space}+$', 'gu');
  return function (text) { return Array.from((text || '').replace(ends, '')).length; };
})();
(function () { function register() { Alpine.data('hobbySearch', function () {
  return {
    selectedHobbyId: window.selected_hobby_id,
    ownHobby: window.selected_custom_hobby_name,
    searchTerm: '',
    isEnteringCustomHobby: (window.selected_custom_hobby_name || '').trim() !== '',
    // Counted in code points, as the server counts: one emoji is one character.
    isValidSearchTerm() { return Array.from(this.searchTerm.trim()).length >= window.min_search_chars; },
    isOwnHobbyValid() { return window.typedChars(this.ownHobby) >= window.min_hobby_length; },
    cancelOwnHobby() {
      this.isEnteringCustomHobby = false;
      this.ownHobby = '';
      this.searchTerm = '';
      this.selectedHobbyId = null;
      const errors = document.getElementById('errors-container');
      if (errors) errors.innerHTML = '';
      // The button goes with the field it belonged to: the focus goes back to the search.
      this.$nextTick(() => this.$refs.hobbySearch.focus());
    },
  };
}); } if (window.Alpine) register(); else document.addEventListener('alpine:init', register); })();
