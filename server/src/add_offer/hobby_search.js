(function () { function register() { Alpine.data('hobbySearch', function () {
  return {
    selectedHobbyId: window.selected_hobby_id,
    ownHobby: window.selected_custom_hobby_name,
    searchTerm: '',
    isEnteringCustomHobby: (window.selected_custom_hobby_name || '').trim() !== '',
    // Counted in code points, as the server counts: one emoji is one character.
    isValidSearchTerm() { return Array.from(this.searchTerm.trim()).length >= window.min_search_chars; },
    isOwnHobbyValid() { return (this.ownHobby || '').trim().length >= window.min_hobby_length; },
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
