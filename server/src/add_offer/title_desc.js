(function () { function register() { Alpine.data('titleDesc', function () {
  return {
    title: window.initialTitle || '',
    description: window.initialDescription || '',
    titleIsTouched: false,
    titleShakeInput: false,
    descriptionIsTouched: false,
    descriptionShakeInput: false,
    isTitleValid() { return window.typedChars(this.title) >= window.minTitleLength; },
    isDescriptionValid() { return window.typedChars(this.description) >= window.minDescriptionLength; },
    isValid() { return this.isTitleValid() && this.isDescriptionValid(); },
  };
}); } if (window.Alpine) register(); else document.addEventListener('alpine:init', register); })();
